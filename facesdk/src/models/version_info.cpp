// Version records: the SDK's fixed version strings and the feature model
// version looked up by the MD5 digest of the model file.
#include "models/version_info.h"

#include <sys/stat.h>

#include <cstdio>
#include <new>
#include <vector>

#include "support/fatal.h"
#include "models/rc4.h"

namespace {

// Looks up version data through one lazily built VersionInfo object, which the two C functions at
// the end reach through instance(). One path hands out the address of a fixed record. The other
// hashes a model file's whole content to a hex digest and uses that digest as the key into a small
// map of known models. m_mutex guards creation, destruction and the map lookup, and it is not
// recursive, so instance() must have returned before GetWkModelVersion takes it again. Pointers
// given to callers lead into the object and stay valid only until DestoryInstance runs.
constexpr const char *kSource = "src/common/version_info";
// Key of the fallback map entry. It can't collide with a real digest, because file_digest yields
// either nothing or 32 lowercase hex digits. Callers receive the value stored under this key, not
// the key text itself.
constexpr const char *kUnknownKey = "UNKNOW";

}  // namespace

// Null means that no object exists. Both statics are constant-initialised, so instance() can
// already be called from another source file's static constructors, before this file's own dynamic
// initialisation has run.
VersionInfo *VersionInfo::m_handle = nullptr;
// Guards m_handle and lookups in m_version_map. It is a plain std::mutex, so code that holds it
// must not call instance(), DestoryInstance() or GetWkModelVersion(), or the thread would block on
// itself.
std::mutex VersionInfo::m_mutex;
// Defined after the mutex, so it runs its destructor before the mutex goes.
static VersionInfo::VersionInfo_AutoRelease g_auto_release;

// The strings initialise the record by position, so their order must follow the member order of
// DaxFaceVersionInfo, and the empty ones must stay to keep later strings in their places. Map keys
// must be written exactly as file_digest prints them, in lowercase hex with leading zeros, because
// the lookup compares text. A new feature model needs its digest added here. The kUnknownKey entry
// has to remain, since each failed lookup is redirected to it.
VersionInfo::VersionInfo()
    : m_info{"v1.0.0",
             "",
             "detect_v1.0.1",
             "detect_v1.0.2",
             "pose_blur_v1.0.1",
             "postfilter_v1.0.0",
             "fine_landmark_v1.0.0",
             "liveness_v1.0.0",
             "",
             "feature_stn_v1.0.0",
             "",
             "feature_stn_v1.0.1",
             "face_attr_v1.0.0"},
      m_version_map{{"ca002853a31fbed1a7d698a6c0df12d3", "feature_v1.0.0"},
                    {"5bb0ebc88f29ae101a57207e1cc8fbee", "feature_v1.0.1"},
                    {kUnknownKey, ""}} {}

// The lock is taken on each call, not just the first, so two threads arriving together can't both
// see null and build two objects. It is released on return, which lets the caller go on to a
// method that locks m_mutex itself. The returned pointer is still owned by this class and must not
// be deleted by the caller.
VersionInfo *VersionInfo::instance() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_handle == nullptr) {
        // With std::nothrow a failed allocation of the object comes back as null, which the next
        // test turns into a fatal report. An exception thrown while the constructor fills the map
        // is not covered by this and would propagate.
        m_handle = new (std::nothrow) VersionInfo();
        if (m_handle == nullptr)
            dqf::fatal(kSource, 77, "instance");
    }
    return m_handle;
}

// Invalidates what was handed out earlier: the record address from GetSdkVersionInfo and the
// strings from GetWkModelVersion. Callers must have finished with both. A later instance() call
// builds a new object with the same contents.
void VersionInfo::DestoryInstance() {
    std::lock_guard<std::mutex> lock(m_mutex);
    delete m_handle;
    // Resetting the pointer makes a repeated call harmless, since deleting null does nothing. That
    // matters because the auto-release object calls this again at unload, even after an explicit
    // call.
    m_handle = nullptr;
}

// Gives out the address of the member, not a copy, so the caller must not free it, and a write
// through it would be seen by later callers. A null out is ignored. No lock is needed to take the
// address, but the object must outlive the call and the use of the record.
void VersionInfo::GetSdkVersionInfo(DaxFaceVersionInfo **out) {
    if (out != nullptr)
        *out = &m_info;
}

// Works in stages, each of which leaves the result empty on failure: check the path, open, measure
// by seeking to the end, read everything, then hash and format. It uses no member state and does
// not take m_mutex, so GetWkModelVersion can call it while holding that lock.
std::string VersionInfo::file_digest(const char *path) {
    struct stat info {};
    // The null test comes first because stat needs a real path. Requiring a regular file keeps out
    // directories, which fopen can open for reading on Linux, and pipes, where opening or reading
    // could block.
    if (path == nullptr || stat(path, &info) != 0 || !S_ISREG(info.st_mode))
        return "";
    FILE *file = std::fopen(path, "rb");
    if (file == nullptr)
        return "";
    std::string digest;
    // Starts at -1 so that a failed seek skips the read below, just as an ftell failure does,
    // since that also returns -1.
    long length = -1;
    if (std::fseek(file, 0, SEEK_END) == 0)
        length = std::ftell(file);
    // An empty file stops here with an empty digest, although MD5 is defined for zero bytes, so it
    // is treated like an unreadable one. The seek back to the start is needed because measuring
    // left the position at the end, where fread would return nothing.
    if (length > 0 && std::fseek(file, 0, SEEK_SET) == 0) {
        std::vector<unsigned char> content(static_cast<size_t>(length));
        // A short read, for example when the file shrinks after being measured, yields no digest
        // at all rather than the digest of a part.
        if (std::fread(content.data(), 1, content.size(), file) == content.size()) {
            const auto md5 = RC4::md5sum(content.data(), content.size());
            // Room for 16 bytes at two digits each, plus the terminating NUL: 16 * 2 + 1 = 33.
            char hex[33];
            // Byte i fills positions 2i and 2i + 1, and its NUL at 2i + 2 is overwritten by the
            // next byte. The last one, i = 15, writes positions 30 and 31 and puts the NUL at 32.
            // The precision of 2 keeps leading zeros, so a byte of value 10 prints as 0a; without
            // it the text would not be 32 digits long.
            for (size_t i = 0; i < md5.size(); ++i)
                std::snprintf(hex + 2 * i, 3, "%2.2x", md5[i]);
            digest.assign(hex, 32);
        }
    }
    // Reached by each path on which the file was opened, including failed seeks and short reads,
    // because those fall through instead of returning early.
    std::fclose(file);
    return digest;
}

// Identifies the model by content, so renaming or moving the file does not change the answer. The
// whole file is read and hashed on each call while the lock is held, so concurrent calls wait for
// each other and for instance(). A null or unreadable path is not reported as an error; it gives
// the same answer as a file with an unlisted digest.
const char *VersionInfo::GetWkModelVersion(const char *path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string key = file_digest(path);
    // An absent key must be replaced before the map is indexed, because operator[] would insert it
    // and the map would grow by one entry for each new unlisted file.
    if (key.empty() || m_version_map.find(key) == m_version_map.end())
        key = kUnknownKey;
    // The string belongs to the map node, not to the local key, so the pointer outlives this call.
    // std::map keeps its nodes in place, so further lookups leave it valid until the object is
    // destroyed.
    return m_version_map[key].c_str();
}

extern "C" {

// C linkage keeps the symbol name unmangled, so C callers can link to it. The singleton is created
// if needed even when info is null, in which case nothing is written.
void get_sdk_version_info(DaxFaceVersionInfo **info) {
    VersionInfo::instance()->GetSdkVersionInfo(info);
}

// The returned text is owned by the singleton: callers must not free it, and should copy it if
// they need it after DestoryInstance or library unload.
const char *get_wk_model_version(const char *path) {
    return VersionInfo::instance()->GetWkModelVersion(path);
}

}  // extern "C"
