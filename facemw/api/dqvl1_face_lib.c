/* Face-library management through the face-library handle: groups and their
 * lists, binding and unbinding faces by face or image token, deletions, and
 * reading back enrolment pictures. The store changes first, then the search
 * index; the next open of the handle rebuilds the index from the store. */
#include "dqvl1_group_internal.h"

#include <stdio.h>
#include <string.h>

#include "bl_memory.h"
#include "iva_group.h"
#include "iva_search.h"

/* One value sets both the buffer that index_insert allocates and the limit it passes to the
   feature read, so the store is never told of more room than there is. */
#define FEATURE_READ_MAX 10240

/* Common checks: group mode, then arguments, then the handle. */
static int entry_checks(const void *handle, int args_ok, const char *mode_text)
{
    /* The three failures log different texts but all end in -1, so a caller can tell them apart
       only in the log. args_ok is evaluated before this function runs, so callers may pass only
       NULL tests there and must not look inside a pointer yet. */
    if (!dqvl1_group_ready()) {
        GRP_ERR("%s", mode_text);
        return -1;
    }
    if (!args_ok) {
        GRP_ERR("input param error !!!\n");
        return -1;
    }
    if (dqvl1_check_type_handle(handle, PBN1_SDK_HANDLE_TYPE_DETECT) == NULL) {
        GRP_ERR("handle is error !!!\n");
        return -1;
    }
    return 0;
}

static const char MODE_TEXT[] = "sdk not init or handle has inited for other mode !!!\n";
/* Differs from MODE_TEXT only by a doubled space. The single and batch deletions by image token
   log this form. */
static const char MODE_TEXT2[] = "sdk not init  or handle has inited for other mode !!!\n";

/* The name goes to the store unchecked, since args_ok is passed as 1, and a store error of
   whatever kind becomes -1. The search index is not touched here; index_insert works on it when a
   face is bound. */
int dqvl1_create_local_group(DQVL1_HANDLE_INFO *handle, const char *group_name)
{
    if (entry_checks(handle, 1, MODE_TEXT) != 0)
        return -1;
    return iva_group_interface_add_group(group_name) == 0 ? 0 : -1;
}

/* A list block of kind: count references, then count slots of slot bytes. */
static DQVL1_STRING_ST *list_block(int32_t kind, int32_t count, uint32_t slot)
{
    /* The product is formed in 64 bits, so a large count cannot wrap to a small allocation;
       dqvl1_group_block then refuses a body above INT32_MAX - 16. count must be positive, which
       the callers ensure by returning early for n <= 0. */
    return (DQVL1_STRING_ST *)dqvl1_group_block(kind, (uint64_t)count * (sizeof(DQVL1_STRING_ST) + slot));
}

/* Turns the raw slots behind the references into usable strings. With count 3 the block is ref0
   ref1 ref2 slot0 slot1 slot2, and ref1 gets the address of slot1. The references point into their
   own block, so freeing the block ends the strings too. */
static void fill_refs(DQVL1_STRING_ST *list, int32_t count, uint32_t slot)
{
    char *slots = (char *)(list + count);
    for (int32_t i = 0; i < count; i++) {
        char *s = slots + (size_t)i * slot;
        /* The last byte is forced to zero before strlen, so a slot filled to the brim cannot make
           strlen run into the next slot. len leaves out the terminator. */
        s[slot - 1] = '\0';
        list[i].str = s;
        list[i].len = (int32_t)strlen(s);
    }
}

/* Asks for the count, allocates one block of kind 4, lets the store write the names into it and
   then points the references at them. The outputs are cleared after the checks and set only at the
   end, so a later failure leaves NULL and 0. */
int dqvl1_get_local_groups(DQVL1_HANDLE_INFO *handle, DQVL1_STRING_ST **names, int32_t *count)
{
    if (entry_checks(handle, names != NULL && count != NULL, MODE_TEXT) != 0)
        return -1;
    *names = NULL;
    *count = 0;
    int n = 0;
    if (iva_group_interface_get_group_count(&n) != 0) {
        GRP_ERR("get group count err !!!\n");
        return -1;
    }
    /* An empty library is a success: names stays NULL, nothing is allocated and there is nothing
       to free. */
    if (n <= 0) {
        *count = n;
        return 0;
    }
    DQVL1_STRING_ST *list = list_block(4, n, DQVL1_NAME_SLOT);
    if (list == NULL) {
        GRP_ERR("dqvl1_malloc_point err !!!\n");
        return -1;
    }
    /* The store writes rows of IVA_GROUP_NAME_SIZE straight into the slots, while fill_refs steps
       by DQVL1_NAME_SLOT. The two sizes must be equal, or every name after the first is looked for
       at the wrong offset. */
    if (iva_group_interface_get_group_name((char(*)[IVA_GROUP_NAME_SIZE])(list + n), n) != 0) {
        GRP_ERR("get group name err !!!\n");
        dqvl1_group_block_free(list);
        return -1;
    }
    fill_refs(list, n, DQVL1_NAME_SLOT);
    *names = list;
    *count = n;
    return 0;
}

/* Works like dqvl1_get_local_groups, but for the face tokens of one group and with a block of kind
   5. A group without faces gives 0 with a NULL list. */
int dqvl1_get_local_group_info(DQVL1_HANDLE_INFO *handle, const char *group_name, DQVL1_STRING_ST **face_tokens,
                               int32_t *count)
{
    if (entry_checks(handle, group_name != NULL && face_tokens != NULL && count != NULL, MODE_TEXT) != 0)
        return -1;
    *face_tokens = NULL;
    *count = 0;
    int n = 0;
    if (iva_group_interface_get_group_face_cnt(group_name, &n) != 0) {
        GRP_ERR("get group face count err !!!\n");
        return -1;
    }
    if (n <= 0) {
        *count = n;
        return 0;
    }
    DQVL1_STRING_ST *list = list_block(5, n, DQVL1_TOKEN_SLOT);
    if (list == NULL) {
        GRP_ERR("dqvl1_malloc_point err !!!\n");
        return -1;
    }
    /* Here DQVL1_TOKEN_SLOT has to equal IVA_GROUP_TOKEN_SIZE, for the same reason as with the
       group names. */
    if (iva_group_interface_get_group_face_token(group_name, (char(*)[IVA_GROUP_TOKEN_SIZE])(list + n), n) != 0) {
        GRP_ERR("get group name err !!!\n");
        dqvl1_group_block_free(list);
        return -1;
    }
    fill_refs(list, n, DQVL1_TOKEN_SLOT);
    *face_tokens = list;
    *count = n;
    return 0;
}

/* The store hands out whole face-and-image records here, not bare tokens, so they go to a
   temporary array first and only the image tokens are copied into the returned block of kind 9.
   Each failure path has to free what exists by then: the list alone, or the list and the array. */
int dqvl1_get_local_group_image_token(DQVL1_HANDLE_INFO *handle, const char *group_name,
                                      DQVL1_STRING_ST **image_tokens, int32_t *count)
{
    if (entry_checks(handle, group_name != NULL && image_tokens != NULL && count != NULL, MODE_TEXT) != 0)
        return -1;
    *image_tokens = NULL;
    *count = 0;
    int n = 0;
    int r = iva_group_interface_get_group_face_cnt(group_name, &n);
    if (r != 0) {
        GRP_ERR("get group face count err,err code is %d !!!\n", r);
        return -1;
    }
    if (n <= 0) {
        *count = n;
        return 0;
    }
    DQVL1_STRING_ST *list = list_block(9, n, DQVL1_TOKEN_SLOT);
    if (list == NULL) {
        GRP_ERR("dqvl1_malloc_point err !!!\n");
        return -1;
    }
    IVA_GROUP_FACE_IMAGE_INFO_ST *infos =
        (IVA_GROUP_FACE_IMAGE_INFO_ST *)bl_calloc((uint32_t)n, sizeof(IVA_GROUP_FACE_IMAGE_INFO_ST));
    if (infos == NULL) {
        GRP_ERR("malloc err !!!\n");
        dqvl1_group_block_free(list);
        return -1;
    }
    r = iva_group_interface_get_group_face_image_info(group_name, infos, n);
    if (r != 0) {
        GRP_ERR("get group name err,err code is %d !!!\n", r);
        bl_free(infos);
        dqvl1_group_block_free(list);
        return -1;
    }
    char *slots = (char *)(list + n);
    for (int32_t i = 0; i < n; i++)
        snprintf(slots + (size_t)i * DQVL1_TOKEN_SLOT, DQVL1_TOKEN_SLOT, "%s", infos[i].image.image_token);
    /* The token text has been copied into the slots, so the records can go before the references
       are set. */
    bl_free(infos);
    fill_refs(list, n, DQVL1_TOKEN_SLOT);
    *image_tokens = list;
    *count = n;
    return 0;
}

/* id is meaningful only when 0 is returned; callers stop on -1 before they use it. */
static int group_id_of(const char *group_name, uint64_t *id)
{
    if (iva_group_interface_get_group_id_by_group_name(group_name, id) != 0) {
        GRP_ERR("iva_group_interface_get_group_id_by_group_name error !!!\n");
        return -1;
    }
    return 0;
}

int dqvl1_delete_local_group(DQVL1_HANDLE_INFO *handle, const char *group_name)
{
    if (entry_checks(handle, 1, MODE_TEXT) != 0)
        return -1;
    /* The index knows groups by id, the caller by name. The id is fetched while the group still
       exists in the store, because the name can no longer be resolved once it is deleted. */
    uint64_t id = 0;
    if (group_id_of(group_name, &id) != 0)
        return -1;
    if (iva_group_interface_delete_group(group_name) != 0)
        return -1;
    /* The group has already left the store when this fails, so -1 from this point does not mean
       that the group is still there. Its leftover index entries last until the index is rebuilt. */
    if (iva_search_group_delete(id) != 0) {
        GRP_ERR("iva_search_group_delete error !!!\n");
        return -1;
    }
    return 0;
}

/* Reads the face's stored feature and puts it into the group's index: 0,
 * INDEX_NO_FEATURE when the library holds no feature size, or -1. */
#define INDEX_NO_FEATURE 1
/* Copies one feature from the store to the index through a temporary buffer. The caller must have
   bound the face in the store already; nothing here undoes that binding when the insert fails. */
static int index_insert(uint64_t group_id, uint64_t face_id, const char *face_token, const char *image_token)
{
    int size = iva_group_interface_get_feature_size();
    if (size < 0) {
        GRP_ERR("iva_group_interface_get_feature_size err!!!\n");
        return -1;
    }
    /* Kept apart from -1 so that each caller can decide whether a library without features is an
       error. */
    if (size == 0) {
        GRP_ERR("has no feature!!!\n");
        return INDEX_NO_FEATURE;
    }
    GRP_LOG(3, "iva_group_interface_get_feature_size  feature_size = %d!!!\n", size);
    uint8_t *buf = (uint8_t *)bl_calloc(1, FEATURE_READ_MAX);
    if (buf == NULL) {
        GRP_ERR("malloc error !!!\n");
        return -1;
    }
    IVA_GROUP_FACE_FEATURE_ST feature;
    memset(&feature, 0, sizeof(feature));
    feature.face_id = face_id;
    /* The read delivers the feature through this pointer, so its bytes land in buf, and buf is
       what the insert below receives. */
    feature.feature = buf;
    int ret = 0;
    if (iva_group_interface_get_feature_by_face_id(face_id, &feature, FEATURE_READ_MAX) != 0) {
        GRP_ERR("iva_group_interface_get_feature_by_face_id error !!!\n");
        ret = -1;
    } else {
        IVA_SEARCH_FACE_INFO_ST info;
        memset(&info, 0, sizeof(info));
        info.face_id = face_id;
        /* Both tokens are cut to 24 characters, just as dqvl1_init_group_insert_face_cb does on
           open, so an entry added now equals the one rebuilt later from the same binding. */
        snprintf(info.face_token, sizeof(info.face_token), "%.24s", face_token);
        snprintf(info.image_token, sizeof(info.image_token), "%.24s", image_token);
        GRP_LOG(3, "--group_id %llu---face_id %llu---feature_size %d --face_token---%s--image_token----- %s\n",
                (unsigned long long)group_id, (unsigned long long)face_id, size, info.face_token, info.image_token);
        if (iva_search_group_face_insert(group_id, face_id, &info, buf) != 0) {
            GRP_ERR("iva_search_group_insert error !!!\n");
            ret = -1;
        }
    }
    /* Reached after success and failure alike. The index must not keep the pointer it was given,
       as the buffer ends here. */
    bl_free(buf);
    return ret;
}

/* An existing binding gets its own code so that callers can treat it differently; other store
   errors are folded into DQVL1_ERR_STORE. */
static int bind_code(int r)
{
    return r == IVA_GROUP_ERR_ALREADY_BIND ? DQVL1_ERR_ALREADY_BIND : DQVL1_ERR_STORE;
}

/* Binds in the store first, then gathers what the index needs: the face id and image token from
   the image record, and the group id from the name. A failure after the bind returns -1 with the
   binding still stored. */
int dqvl1_bind_group(DQVL1_HANDLE_INFO *handle, const char *group_name, const char *face_token)
{
    if (entry_checks(handle, group_name != NULL && face_token != NULL, MODE_TEXT) != 0)
        return -1;
    int r = iva_group_interface_bind_face(group_name, face_token);
    if (r != 0) {
        GRP_ERR("dqvl1_bind_group error,ret is 0x%x !!!\n", (unsigned)r);
        return bind_code(r);
    }
    IVA_GROUP_ORIG_IMAGE_INFO_ST image;
    memset(&image, 0, sizeof(image));
    if (iva_group_interface_get_face_image_info_by_face_token(face_token, &image) != 0) {
        GRP_ERR("iva_group_interface_get_face_image_info_by_face_token error !!!\n");
        return -1;
    }
    GRP_LOG(3, "iva_group_interface_get_face_image_info_by_face_token  face_id = %llu!!!\n",
            (unsigned long long)image.face_id);
    uint64_t group_id = 0;
    if (group_id_of(group_name, &group_id) != 0)
        return -1;
    /* INDEX_NO_FEATURE is 1, so it also ends as -1 here, although the face is bound in the store. */
    return index_insert(group_id, image.face_id, face_token, image.image_token) == 0 ? 0 : -1;
}

/* Whatever the store reports, the caller gets DQVL1_ERR_NO_IMAGE_TOKEN; the original code survives
   only in the log. On success fi holds the face part and the image part together, so callers need
   no second lookup for ids and tokens. */
static int face_by_image_token(const char *image_token, IVA_GROUP_FACE_IMAGE_INFO_ST *fi)
{
    memset(fi, 0, sizeof(*fi));
    int r = iva_group_interface_get_fi_info_by_imagetoken(image_token, fi);
    if (r != 0) {
        GRP_ERR("get face_token fail,err code is 0x%x !!!\n", (unsigned)r);
        return DQVL1_ERR_NO_IMAGE_TOKEN;
    }
    return 0;
}

/* The image token is resolved to its face first, because the store binds by face token. An unknown
   image token therefore stops the call before anything has changed. */
int dqvl1_bind_group_by_image_token(DQVL1_HANDLE_INFO *handle, const char *group_name, const char *image_token)
{
    if (entry_checks(handle, group_name != NULL && image_token != NULL, MODE_TEXT) != 0)
        return -1;
    IVA_GROUP_FACE_IMAGE_INFO_ST fi;
    int r = face_by_image_token(image_token, &fi);
    if (r != 0)
        return r;
    r = iva_group_interface_bind_face(group_name, fi.face.face_token);
    if (r != 0) {
        GRP_ERR("dqvl1_bind_group error,err code is 0x%x !!!\n", (unsigned)r);
        return bind_code(r);
    }
    uint64_t group_id = 0;
    if (group_id_of(group_name, &group_id) != 0)
        return -1;
    /* In a library without features the binding stays without an index
     * entry (the face-token bind fails there instead). */
    r = index_insert(group_id, fi.face.face_id, fi.face.face_token, fi.image.image_token);
    return r == 0 || r == INDEX_NO_FEATURE ? 0 : -1;
}

/* The single face of a face token: 0, -1024 or -1022. */
static int face_by_face_token(const char *face_token, IVA_GROUP_FACE_INFO_ST *face)
{
    int n = 0;
    memset(face, 0, sizeof(*face));
    if (iva_group_interface_get_face_by_face_token(face_token, face, &n) != 0) {
        GRP_ERR("iva_group_interface_get_face_by_face_token error !!!\n");
        return DQVL1_ERR_NO_FACE_TOKEN;
    }
    /* The lookup can succeed and still find nothing, so the count decides: 0 counts as an unknown
       token, 1 is the normal case, and 2 or more gives DQVL1_ERR_STORE because no single face can
       be chosen. */
    if (n != 1) {
        GRP_ERR("result_cnt error !!!\n");
        return n == 0 ? DQVL1_ERR_NO_FACE_TOKEN : DQVL1_ERR_STORE;
    }
    return 0;
}

/* Takes the face out of one group only. index_face_delete passes no group and is used when the
   face itself goes. */
static int index_delete(uint64_t group_id, uint64_t face_id)
{
    if (iva_search_group_face_delete(group_id, face_id) != 0) {
        GRP_ERR("iva_search_group_face_delete error !!!\n");
        return -1;
    }
    return 0;
}

int dqvl1_unbind_group(DQVL1_HANDLE_INFO *handle, const char *group_name, const char *face_token)
{
    if (entry_checks(handle, group_name != NULL && face_token != NULL, MODE_TEXT) != 0)
        return -1;
    IVA_GROUP_FACE_INFO_ST face;
    int r = face_by_face_token(face_token, &face);
    if (r != 0)
        return r;
    /* Face and group are both resolved before the unbind, so a wrong token or name returns while
       store and index still agree. */
    uint64_t group_id = 0;
    if (group_id_of(group_name, &group_id) != 0)
        return -1;
    if (iva_group_interface_unbind_face(group_name, face_token) != 0) {
        GRP_ERR("dqvl1_unbind_group error !!!\n");
        return DQVL1_ERR_STORE;
    }
    return index_delete(group_id, face.face_id);
}

/* Resolves the image token and unbinds by the face token found. A refused unbind gives -1 here,
   where the variant by face token gives DQVL1_ERR_STORE. */
int dqvl1_unbind_group_by_image_token(DQVL1_HANDLE_INFO *handle, const char *group_name, const char *image_token)
{
    if (entry_checks(handle, group_name != NULL && image_token != NULL, MODE_TEXT) != 0)
        return -1;
    IVA_GROUP_FACE_IMAGE_INFO_ST fi;
    int r = face_by_image_token(image_token, &fi);
    if (r != 0)
        return r;
    r = iva_group_interface_unbind_face(group_name, fi.face.face_token);
    if (r != 0) {
        GRP_ERR("dqvl1_unbind_group error,err code is %d !!!\n", r);
        return -1;
    }
    uint64_t group_id = 0;
    if (group_id_of(group_name, &group_id) != 0)
        return -1;
    return index_delete(group_id, fi.face.face_id);
}

/* Deletes the face of a face token from the store. */
static int store_delete(const char *face_token)
{
    /* The deletion is expressed as a search with one condition on the face_token column. The
       condition borrows the caller's string without copying it, so the string must stay valid
       until the call returns. */
    IVA_GROUP_DB_SEARCH_ST search;
    memset(&search, 0, sizeof(search));
    search.count = 1;
    search.cond[0].value_type = 1;
    snprintf(search.cond[0].col_name, sizeof(search.cond[0].col_name), "%s", "face_token");
    search.cond[0].value.text = face_token;
    search.cond[0].search_type = 0;
    return iva_group_interface_delete_face(&search, 0);
}

static int index_face_delete(uint64_t face_id)
{
    if (iva_search_face_delete(face_id) != 0) {
        GRP_ERR("iva_search_face_delete error !!!\n");
        return -1;
    }
    return 0;
}

int dqvl1_delete_face(DQVL1_HANDLE_INFO *handle, const char *face_token)
{
    if (entry_checks(handle, face_token != NULL, MODE_TEXT) != 0)
        return -1;
    /* The store deletes by token but the index by face id. The id has to be read first, since the
       token no longer leads to a face after the deletion. */
    IVA_GROUP_FACE_INFO_ST face;
    int r = face_by_face_token(face_token, &face);
    if (r != 0)
        return r;
    if (store_delete(face_token) != 0) {
        GRP_ERR("dqvl1_delete_face error !!!\n");
        return DQVL1_ERR_STORE;
    }
    return index_face_delete(face.face_id);
}

/* fi keeps both keys across the deletion: the face token for the store and the face id for the
   index. A store error is returned as -1, not as DQVL1_ERR_STORE. */
int dqvl1_delete_face_by_image_token(DQVL1_HANDLE_INFO *handle, const char *image_token)
{
    if (entry_checks(handle, image_token != NULL, MODE_TEXT2) != 0)
        return -1;
    IVA_GROUP_FACE_IMAGE_INFO_ST fi;
    int r = face_by_image_token(image_token, &fi);
    if (r != 0)
        return r;
    r = store_delete(fi.face.face_token);
    if (r != 0) {
        GRP_ERR("dqvl1_delete_face error,err code is %d !!!\n", r);
        return -1;
    }
    return index_face_delete(fi.face.face_id);
}

/* The store deletes the batch in one transaction, each token whole or not
 * at all; the index loses only the faces whose deletion was committed. */
int dqvl1_delete_face_batch_by_image_token(DQVL1_HANDLE_INFO *handle, const DQVL1_STRING_LIST_ST *image_tokens,
                                           int32_t *results)
{
    /* These checks are written out instead of using entry_checks because results is filled between
       the argument test and the handle test. With a wrong mode or bad arguments results is left
       untouched; with a wrong handle every entry reads -1. */
    if (!dqvl1_group_ready()) {
        GRP_ERR("%s", MODE_TEXT2);
        return -1;
    }
    if (image_tokens == NULL || results == NULL || image_tokens->count <= 0 || image_tokens->items == NULL) {
        GRP_ERR("input param error !!!\n");
        return -1;
    }
    const int32_t count = image_tokens->count;
    /* Every early return below leaves these values in place, so no token looks deleted when the
       batch never ran. */
    for (int32_t i = 0; i < count; i++)
        results[i] = -1;
    if (dqvl1_check_type_handle(handle, PBN1_SDK_HANDLE_TYPE_DETECT) == NULL) {
        GRP_ERR("handle is error !!!\n");
        return -1;
    }
    const char **tokens = (const char **)bl_calloc((uint32_t)count, sizeof(*tokens));
    uint64_t *face_ids = (uint64_t *)bl_calloc((uint32_t)count, sizeof(*face_ids));
    if (tokens == NULL || face_ids == NULL) {
        GRP_ERR("malloc error !!!\n");
        bl_free(tokens);
        bl_free(face_ids);
        return -1;
    }
    /* Only the pointers are gathered and len is not passed on, so each string must be terminated
       and must outlive the call below. */
    for (int32_t i = 0; i < count; i++)
        tokens[i] = image_tokens->items[i].str;
    /* The outcome is read from results alone, one code per token. face_ids supplies the key for
       the index where the code is 0. */
    iva_group_interface_delete_face_batch_by_image_token(tokens, count, results, face_ids);
    int ret = 0;
    /* Store codes are turned into 0 or -1 per token, and one failure makes the whole call -1. With
       store results 0, IVA_GROUP_ERR_NO_IMAGE, 0, the index loses faces 0 and 2, results becomes
       0, -1, 0, and the call returns -1. A caller must therefore look at results to learn which
       faces are gone. */
    for (int32_t i = 0; i < count; i++) {
        if (results[i] == 0) {
            results[i] = index_face_delete(face_ids[i]);
        } else if (results[i] == IVA_GROUP_ERR_NO_IMAGE) {
            GRP_ERR("get face_token fail,err code is 0x%x !!!\n", (unsigned)results[i]);
            results[i] = -1;
        } else {
            GRP_ERR("dqvl1_delete_face error,err code is %d !!!\n", results[i]);
            results[i] = -1;
        }
        if (results[i] != 0)
            ret = -1;
    }
    bl_free(tokens);
    bl_free(face_ids);
    return ret;
}

/* A kind-6 block with the stored picture of an image token. */
static int read_picture(const char *image_token, uint32_t size, uint8_t **picture, int32_t *out_size, int fail_code)
{
    /* Larger sizes are refused here so that the later cast of size to int32_t cannot turn
       negative. */
    if (size > (uint32_t)INT32_MAX - 16u)
        return -1;
    uint8_t *bytes = (uint8_t *)dqvl1_group_block(6, size);
    if (bytes == NULL) {
        GRP_ERR("dqvl1_malloc_point err !!!\n");
        return -1;
    }
    int r = iva_group_interface_read_face_image_to_mem(image_token, bytes, size);
    if (r != 0) {
        /* fail_code only selects whether the log line carries the store's code; the result is -1
           either way. */
        if (fail_code)
            GRP_ERR("iva_group_interface_read_face_image_to_mem fail,err code is %d !!!\n", r);
        else
            GRP_ERR("iva_group_interface_read_face_image_to_mem err !!!\n");
        dqvl1_group_block_free(bytes);
        return -1;
    }
    *picture = bytes;
    *out_size = (int32_t)size;
    return 0;
}

/* The image record supplies both the image token to read by and the size to allocate. On success
   the caller owns the picture block; on failure picture stays NULL and size 0. */
int dqvl1_get_face_image(DQVL1_HANDLE_INFO *handle, const char *face_token, uint8_t **picture, int32_t *size)
{
    if (entry_checks(handle, face_token != NULL && picture != NULL && size != NULL, MODE_TEXT) != 0)
        return -1;
    *picture = NULL;
    *size = 0;
    IVA_GROUP_ORIG_IMAGE_INFO_ST image;
    memset(&image, 0, sizeof(image));
    if (iva_group_interface_get_face_image_info_by_face_token(face_token, &image) != 0) {
        GRP_ERR("iva_group_interface_get_face_image_info_by_face_tokent err !!!\n");
        return DQVL1_ERR_NO_FACE_TOKEN;
    }
    return read_picture(image.image_token, image.size, picture, size, 0);
}

int dqvl1_get_face_image_by_image_token(DQVL1_HANDLE_INFO *handle, const char *image_token, uint8_t **picture,
                                        int32_t *size)
{
    if (entry_checks(handle, image_token != NULL && picture != NULL && size != NULL, MODE_TEXT) != 0)
        return -1;
    *picture = NULL;
    *size = 0;
    IVA_GROUP_FACE_IMAGE_INFO_ST fi;
    int r = face_by_image_token(image_token, &fi);
    if (r != 0)
        return r;
    IVA_GROUP_ORIG_IMAGE_INFO_ST image;
    memset(&image, 0, sizeof(image));
    /* Goes from the image token to its face and from there to the image record that carries the
       size. If this second lookup fails the result is -1, whereas an unknown image token was
       already reported as DQVL1_ERR_NO_IMAGE_TOKEN. */
    r = iva_group_interface_get_face_image_info_by_face_token(fi.face.face_token, &image);
    if (r != 0) {
        GRP_ERR("iva_group_interface_get_face_image_info_by_face_tokent fail,err code is %d !!!\n", r);
        return -1;
    }
    return read_picture(image.image_token, image.size, picture, size, 1);
}
