/* Description, data and names file readers of the plate network runtime:
 * the generic list, option lists with typed look-ups, number-format names
 * and the small utilities exported beside them. */
#ifndef PLATENET_CFG_H
#define PLATENET_CFG_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct list_node {
    void *value;
    struct list_node *next;
    struct list_node *prev;
} list_node;

/* The list owns its nodes, never the values. */
typedef struct list {
    int32_t size;
    list_node *front;
    list_node *back;
} list;

/* key owns the line buffer; val points into it (or is null). used is 1 once
 * looked up, OPTION_OUT_OF_RANGE once read as an integer that does not fit
 * (the look-up then gives the default; the description builder refuses it). */
typedef struct option {
    char *key;
    char *val;
    int32_t used;
} option;

#define OPTION_OUT_OF_RANGE 2

/* type (the header line, brackets included) and options are owned. */
typedef struct section {
    char *type;
    list *options;
} section;

/* Number formats: class << 8 | bytes per element. */
enum {
    FFMT_FLT16 = 2,
    FFMT_FLT32 = 4,
    FFMT_FIX08 = 0x101,
    FFMT_FIX16 = 0x102,
    FFMT_FIX32 = 0x104,
    FFMT_INT08 = 0x201,
    FFMT_INT16 = 0x202,
    FFMT_INT32 = 0x204
};
#define FFMT_BYTES(f) ((f) & 0xf)

/* New empty list, caller frees with list_free; null when memory runs out. */
list *list_make(void);
void list_insert(list *l, void *value);
/* Frees nodes and record, not the values. */
void list_free(list *l);
/* New array of l->size values (caller frees); null for a null list. */
void **list_to_array(list *l);

/* Next line without its line feed, newly allocated (caller frees); null at end. */
char *fgetl(FILE *fp);
void strip(char *s);
/* Splits at the first '='; takes ownership of s when it returns 1. */
int read_option(char *s, list *options);
void option_insert(list *l, char *key, char *val);
/* Description: list of section records; free with free_net_cfg. */
list *read_net_cfg(const char *filename);
/* Data file: option list; free with free_options. */
list *read_data_cfg(const char *filename);
/* Frees option records, their lines and the list. */
void free_options(list *options);
/* Frees a section (its type, its options) */
void free_section(section *s);
/* Frees every section and the description list. */
void free_net_cfg(list *sections);

/* Returned texts point into the option list (or are the default). */
char *option_find(list *l, const char *key);
char *option_find_str(list *l, const char *key, char *def, int quiet);
int option_find_int(list *l, const char *key, int def, int quiet);
float option_find_float(list *l, const char *key, int quiet, float def);
/* *out receives a new array (caller frees); returns the count. */
int option_find_int_list(list *l, const char *key, int **out);
int option_find_float_list(list *l, const char *key, float **out);
void option_unused(list *l);

/* Static text. */
const char *ffmt2str(int ffmt);
int str2ffmt(const char *s);

double get_time(void);
void del_arg(int argc, char **argv, int index);
int find_arg(int argc, char *argv[], const char *arg);
int find_int_arg(int argc, char **argv, const char *arg, int def);
float find_float_arg(int argc, char **argv, const char *arg, float def);
char *find_char_arg(int argc, char **argv, const char *arg, char *def);
/* Writes into out, or into a new buffer (caller frees) when out is null. */
char *get_filename(const char *path, char *out);
void find_replace(const char *str, const char *orig, const char *rep, char *output);
void free_ptrs(void **ptrs, int n);
void top_k(const float *a, int n, int k, int *index);
void mean_arrays(float **a, int n, int els, float *avg);
void cumsum_int(int n, const int *in, int *out);
int64_t atou_strip(const char *s);

typedef struct hash_entry {
    char *name;
    int32_t index;
} hash_entry;

typedef struct hash {
    int32_t size;
    int32_t copy;
    list **buckets;
} hash;

/* New table (free with hash_release); with copy == 0 it borrows the strings. */
hash *hash_create(int n, char **strings, int copy);
int hash_lookup(hash *h, const char *key);
void hash_release(hash *h);

#ifdef __cplusplus
}
#endif
#endif
