// Process-wide version records: the constant DaxFaceVersionInfo record and
// the map from a feature model file's MD5 digest to its version string.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "facesdk_version.h"

class VersionInfo {
public:
    // The singleton, created on first use.
    static VersionInfo *instance();
    // Destroys the singleton (nothing when there is none).
    static void DestoryInstance();

    void GetSdkVersionInfo(DaxFaceVersionInfo **out);
    const char *GetWkModelVersion(const char *path);

    // Lowercase 32-digit MD5 of the whole file; "" when it is missing, empty
    // or cannot be read whole.
    static std::string file_digest(const char *path);

    DaxFaceVersionInfo m_info;                         // handed out by address
    std::map<std::string, std::string> m_version_map;  // digest -> version

    static VersionInfo *m_handle;
    static std::mutex m_mutex;

    // Destroys the singleton when the library is unloaded.
    struct VersionInfo_AutoRelease {
        ~VersionInfo_AutoRelease() { VersionInfo::DestoryInstance(); }
    };

private:
    VersionInfo();
};
