/* Line reader and the sectioned description and plain data file readers.
 * Lines are stripped of blanks first; '#' and ';' start comment lines. */
#include <stdlib.h>
#include <string.h>

#include "platenet/cfg.h"

/* Turns a text file into linked lists of options, either grouped under bracketed headers or as one
   flat list. Each line arrives in its own heap buffer, loses its blanks and is then kept without
   copying: a header line becomes the section's type, and an option line is split in place.
   Ownership of the buffer thus passes to the section or option, and the free functions release it
   from there. Comment lines and refused lines are freed as soon as they are seen. */
char *fgetl(FILE *fp)
{
    if (feof(fp))
        return NULL;
    size_t size = 256;
    char *line = malloc(size);
    if (!line)
        return NULL;
    if (!fgets(line, (int)size, fp)) {
        free(line);
        return NULL;
    }
    size_t curr = strlen(line);
    while (curr == 0 || line[curr - 1] != '\n') {
        /* A last line without a newline ends here and is returned whole. */
        if (feof(fp))
            return line;
        /* Only the terminator's byte is left, so the buffer must grow first: 255 characters
           without a newline take it from 256 to 512. */
        if (curr == size - 1) {
            size *= 2;
            char *bigger = realloc(line, size);
            if (!bigger) {
                printf("malloc() error: %zd\n", (ssize_t)size);
                free(line);
                return NULL;
            }
            line = bigger;
        }
        size_t room = size - curr;
        /* fgets takes an int count, so a single read is capped however large the buffer has
           become. */
        if (room > 2147483646u)
            room = 2147483646u;
        if (!fgets(&line[curr], (int)room, fp))
            return line;
        curr = strlen(line);
    }
    line[curr - 1] = '\0';
    return line;
}

void strip(char *s)
{
    size_t len = strlen(s);
    size_t offset = 0;
    /* offset counts the blanks dropped so far and later characters move left by it: "size = 3"
       becomes "size=3". Blanks inside a value go as well. */
    for (size_t i = 0; i < len; ++i) {
        char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n')
            ++offset;
        else
            s[i - offset] = c;
    }
    s[len - offset] = '\0';
}

void option_insert(list *l, char *key, char *val)
{
    option *p = malloc(sizeof(*p));
    if (!p)
        return;
    p->key = key;
    p->val = val;
    p->used = 0;
    list_insert(l, p);
}

int read_option(char *s, list *options)
{
    size_t len = strlen(s);
    char *val = NULL;
    /* Splits at the first '=' only, so "a=b=c" gives key "a" and value "b=c". Without any '=' the
       whole line becomes a key with a null value. */
    for (size_t i = 0; i < len; ++i) {
        if (s[i] == '=') {
            s[i] = '\0';
            val = s + i + 1;
            /* An empty value such as "size=" is refused, and the line stays with the caller. */
            if (i == len - 1)
                return 0;
            break;
        }
    }
    option_insert(options, s, val);
    return 1;
}

void free_options(list *options)
{
    if (!options)
        return;
    for (list_node *n = options->front; n; n = n->next) {
        option *p = n->value;
        /* key is the start of the line buffer and val points into it, so this one call frees both. */
        free(p->key);
        free(p);
    }
    list_free(options);
}

void free_section(section *s)
{
    if (!s)
        return;
    free(s->type);
    free_options(s->options);
    free(s);
}

void free_net_cfg(list *sections)
{
    if (!sections)
        return;
    for (list_node *n = sections->front; n; n = n->next)
        free_section(n->value);
    list_free(sections);
}

/* Reads a file line by line; with sections, bracketed lines open a section
 * and options go to the current one, otherwise all go to one option list. */
static list *read_cfg_file(const char *filename, int with_sections)
{
    FILE *file = fopen(filename, "r");
    if (!file) {
        printf("Cannot open: %s\n", filename);
        return NULL;
    }
    list *result = list_make();
    if (!result) {
        fclose(file);
        return NULL;
    }
    /* In flat mode the result list itself collects the options; otherwise there is no target until
       the first header sets one. */
    list *options = with_sections ? NULL : result;
    int nu = 0;
    char *line;
    while ((line = fgetl(file)) != NULL) {
        ++nu;
        strip(line);
        if (line[0] == '\0' || line[0] == '#' || line[0] == ';') {
            free(line);
        } else if (with_sections && line[0] == '[') {
            section *s = malloc(sizeof(*s));
            list *opts = list_make();
            if (!s || !opts) {
                free(s);
                list_free(opts);
                free(line);
                continue;
            }
            s->type = line;
            s->options = opts;
            list_insert(result, s);
            options = opts;
        } else if (!options) {
            /* Options before the first header have no layer to go to. */
            printf("Config file error at line %d: '%s' (no section)\n", nu, line);
            free(line);
        } else if (!read_option(line, options)) {
            printf("Config file error at line %d: '%s'\n", nu, line);
            free(line);
        }
    }
    fclose(file);
    return result;
}

list *read_net_cfg(const char *filename)
{
    return read_cfg_file(filename, 1);
}

list *read_data_cfg(const char *filename)
{
    return read_cfg_file(filename, 0);
}
