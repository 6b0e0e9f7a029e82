/* Names files: one label per line. */
#include <stdio.h>
#include <stdlib.h>

#include "platenet/image.h"

/* Reads a text file into a list or an array of heap strings that the caller owns; lines are not
   stripped, and empty ones count as entries. */
list *get_paths(const char *path)
{
    if (!path)
        return NULL;
    FILE *fp = fopen(path, "r");
    if (!fp) {
        printf("Cannot open: %s\n", path);
        return NULL;
    }
    list *lines = list_make();
    if (!lines) {
        fclose(fp);
        return NULL;
    }
    char *line;
    while ((line = fgetl(fp)) != NULL)
        list_insert(lines, line);
    fclose(fp);
    return lines;
}

char **get_labels(const char *path, int *count)
{
    /* Zeroed first, so the failure paths leave a defined count. */
    if (count)
        *count = 0;
    list *lines = get_paths(path);
    if (!lines)
        return NULL;
    char **labels = (char **)list_to_array(lines);
    /* Without the array no one else would hold the lines, so they are freed here; otherwise the
       array takes them over. */
    if (!labels) {
        for (list_node *n = lines->front; n; n = n->next)
            free(n->value);
    } else if (count) {
        *count = lines->size;
    }
    list_free(lines);
    return labels;
}
