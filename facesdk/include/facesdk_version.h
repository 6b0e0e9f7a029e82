/* Version records of libfacesdk: the fixed record of the SDK's and built-in
 * networks' version strings, and the version of a feature model file named
 * by the MD5 digest of its content. */
#ifndef FACESDK_VERSION_H
#define FACESDK_VERSION_H

#ifdef __cplusplus
extern "C" {
#endif

/* Thirteen constant strings (never null; spare slots are ""). */
typedef struct DaxFaceVersionInfo {
    const char *sdk_version;
    const char *spare1;
    const char *detect_version;
    const char *detect_version2;
    const char *pose_blur_version;
    const char *postfilter_version;
    const char *fine_landmark_version;
    const char *liveness_version;
    const char *spare8;
    const char *feature_stn_version;
    const char *spare10;
    const char *feature_stn_version2;
    const char *face_attr_version;
} DaxFaceVersionInfo;

/* *info receives the library's own record (the same address on every call);
 * it stays valid while the library is loaded. A null info does nothing. */
void get_sdk_version_info(DaxFaceVersionInfo **info);

/* Version string of the feature model file at path, "" for an unknown,
 * missing, empty or unreadable file. Never null; the string belongs to the
 * library and stays valid while the library is loaded. */
const char *get_wk_model_version(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* FACESDK_VERSION_H */
