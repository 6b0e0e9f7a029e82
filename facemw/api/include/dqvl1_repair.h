/* Repairs of the face library through the face-library handle: features
 * and crops recomputed from the stored enrolment pictures with the running
 * model, the databases rebuilt from the kept pictures, or the library given
 * up. Progress goes to a callback of the caller. */
#ifndef FACEMW_DQVL1_REPAIR_H
#define FACEMW_DQVL1_REPAIR_H

#include <stdint.h>

#include "dqvl1_handle.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DQVL1_ERR_ERROR_FOLDER -1023
/* Largest stored picture a repair processes. */
#define DQVL1_REPAIR_PICTURE_MAX 524288
/* Faces read from the database at a time during re-extraction. */
#define DQVL1_REPAIR_PAGE 100

typedef struct DQVL1_GROUP_PROGRESS_ST {
    int32_t total;
    int32_t done;
    int32_t failed;
} DQVL1_GROUP_PROGRESS_ST;

typedef void (*DQVL1_GROUP_PROGRESS_CB)(DQVL1_GROUP_PROGRESS_ST *progress);

/* summary receives {total, failed}. */
int dqvl1_extract_face_group_feature(DQVL1_HANDLE_INFO *handle, int32_t *summary, const char *error_folder,
                                     DQVL1_GROUP_PROGRESS_CB progress);
int dqvl1_recover_group_feature(DQVL1_HANDLE_INFO *handle, int32_t *summary, const char *error_folder,
                                DQVL1_GROUP_PROGRESS_CB progress);
int dqvl1_delete_group_not_recover(DQVL1_HANDLE_INFO *handle);

#ifdef __cplusplus
}
#endif

#endif
