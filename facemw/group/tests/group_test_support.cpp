// Face-library test helpers: pictures from cjpeg, the sqlite3 shell and an
// independent checker of a library folder.
#include "group_test_support.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <set>
#include <sqlite3.h>
#include <sys/stat.h>

namespace grouptest {

namespace {

// The base picture, made once per process.
const Bytes &base_jpeg()
{
    // The lambda runs on the first call only, so cjpeg is started once and every later call
    // returns the same bytes.
    static Bytes jpeg = [] {
        testsupport::TempDir dir("jpeg");
        // Binary PPM: the header gives 32 columns, 24 rows and a maximum of 255, then three bytes
        // per pixel follow, 2304 in all.
        std::string ppm = "P6\n32 24\n255\n";
        for (int y = 0; y < 24; y++)
            for (int x = 0; x < 32; x++) {
                // The factors keep each channel within a byte: at most 31*8 = 248, 23*10 = 230 and
                // (31+23)*4 = 216.
                ppm.push_back(static_cast<char>(x * 8));
                ppm.push_back(static_cast<char>(y * 10));
                ppm.push_back(static_cast<char>((x + y) * 4));
            }
        testsupport::write_file(dir.file("in.ppm"), ppm);
        testsupport::run_command("cjpeg -quality 85 '" + dir.file("in.ppm") + "' > '" + dir.file("out.jpg") + "'");
        return testsupport::read_bytes(dir.file("out.jpg"));
    }();
    return jpeg;
}

// The bytes 98 7A EF AD give 0xADEF7A98. The top byte is widened before the shift because a
// promoted int could overflow into its sign bit.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Names starting with a dot are left out, and a folder that cannot be opened gives an empty list,
// the same as an empty folder.
std::vector<std::string> list_dir(const std::string &path)
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(path.c_str())) {
        while (dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.')
                names.emplace_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

// Empty when the crop ends with a well-formed record carrying a feature.
std::string crop_problem(const std::string &path)
{
    Bytes data = testsupport::read_bytes(path);
    if (data.size() < 80)
        return "short crop " + path;
    // The record is located backwards from the end of the file: its length stands 12 bytes before
    // the end, a marker in the last 4, and the record itself ends 16 bytes before the end.
    uint32_t record = le32(&data[data.size() - 12]);
    // The sum is taken in 64 bits because a length such as 0xFFFFFFF8 plus 16 would wrap to 8 in
    // 32 bits and pass the test.
    if (le32(&data[data.size() - 4]) != 0xADEF7A98u || uint64_t(record) + 16 > data.size())
        return "no trailer in " + path;
    // With 1000 bytes of data and a record of 100, the head is at offset 884.
    const uint8_t *head = &data[data.size() - 16 - record];
    if (le32(head) != 0x9173EBC1u || le32(head + 24) == 0)
        return "bad record in " + path;
    return "";
}

} // namespace

Bytes make_jpeg(int seed, int width, int height)
{
    (void)width;
    (void)height;
    // A comment segment behind SOI makes the bytes (and the token) differ.
    Bytes jpeg = base_jpeg();
    std::string text = "seed " + std::to_string(seed);
    // The length field counts itself and the text but not the FF FE marker: "seed 7" has 6
    // characters, so it holds 8. The longest int still fits the low byte, so the high byte stays
    // 0.
    Bytes segment = {0xFF, 0xFE, 0, static_cast<uint8_t>(text.size() + 2)};
    segment.insert(segment.end(), text.begin(), text.end());
    jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
    return jpeg;
}

// The SQL goes through a file, so quotes in it need no shell escaping. Error text is merged into
// the result, so a failed statement shows up in the caller's comparison.
std::string sqlite(const std::string &db, const std::string &sql)
{
    testsupport::TempDir dir("sql");
    testsupport::write_file(dir.file("in.sql"), sql);
    return testsupport::command_output("sqlite3 '" + db + "' < '" + dir.file("in.sql") + "' 2>&1");
}

// std::stoi stops at the newline after the number and throws when the shell printed an error text
// instead of a count.
int row_count(const std::string &db, const std::string &table)
{
    return std::stoi(sqlite(db, "SELECT COUNT(*) FROM " + table + ";"));
}

// The offset of 1000000 gives the crop another comment segment than the picture, so the two differ
// in their bytes.
Enrolment::Enrolment(int seed, uint32_t feature_len)
    : picture(make_jpeg(seed)), crop(make_jpeg(seed + 1000000)), feature(feature_len)
{
    for (uint32_t i = 0; i < feature_len; i++)
        feature[i] = static_cast<uint8_t>(seed * 31 + i);
    iva_group_face_list_init(&head);
    // The item holds pointers into this object's own vectors and string. It must not outlive the
    // object, and the item of a copied Enrolment would still point at the source's buffers.
    item.image_in_mem = 1;
    item.image.len = static_cast<uint32_t>(picture.size());
    item.image_data = picture.data();
    item.crop_in_mem = 1;
    item.crop.len = static_cast<uint32_t>(crop.size());
    item.crop_data = crop.data();
    item.model.alpha = 0.5f;
    item.model.beta = -2.0f;
    item.model.version = &version[0];
    item.feature_len = feature_len;
    item.feature = feature.data();
    snprintf(item.description, sizeof(item.description), "face %d", seed);
}

IVA_GROUP_FACE_ITEM_ST *Enrolment::list()
{
    // The head is set up again on each call, so calling list() twice does not chain the same item
    // twice.
    iva_group_face_list_init(&head);
    iva_group_face_list_add(&head, &item);
    return &head;
}

std::vector<std::string> check_library(const std::string &folder, bool strict_files)
{
    std::vector<std::string> problems;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2((folder + "/face.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, so it is closed here too;
        // closing a null handle does nothing.
        sqlite3_close(db);
        return {"cannot open face.db"};
    }
    std::set<std::string> crops, pictures;
    sqlite3_stmt *stmt = nullptr;
    // The left joins keep a face whose binding or image row is missing and show the gap as NULL;
    // inner joins would drop that face and hide the problem.
    sqlite3_prepare_v2(db,
                       "SELECT f.face_id, f.face_token, b.image_id, i.image_token FROM face_db_table f "
                       "LEFT JOIN img_face_bundle_db_table b ON b.face_id = f.face_id "
                       "LEFT JOIN image_db_table i ON i.image_id = b.image_id;",
                       -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string id = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        if (sqlite3_column_type(stmt, 2) == SQLITE_NULL) {
            problems.push_back("face " + id + " without picture binding");
            continue;
        }
        if (sqlite3_column_type(stmt, 3) == SQLITE_NULL) {
            problems.push_back("face " + id + " bound to a missing image row");
            continue;
        }
        std::string token = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 3));
        std::string crop = folder + "/face_data/" + id + ".jpg";
        std::string picture = folder + "/face_jpg/" + token + ".jpg";
        // The names are noted before the files are looked up, since the sets hold what the rows
        // call for, not what exists.
        crops.insert(id + ".jpg");
        pictures.insert(token + ".jpg");
        if (!file_exists(picture))
            problems.push_back("face " + id + " without picture file");
        if (!file_exists(crop))
            problems.push_back("face " + id + " without crop");
        else if (std::string why = crop_problem(crop); !why.empty())
            problems.push_back(why);
    }
    sqlite3_finalize(stmt);
    // Image rows without a bound face also account for their picture file, so all tokens are
    // added; the set absorbs the repeats.
    sqlite3_prepare_v2(db, "SELECT image_token FROM image_db_table;", -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW)
        pictures.insert(std::string(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0))) + ".jpg");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    // The reverse direction: files that no row explains. Without strict_files, leftovers in the
    // two folders are accepted.
    if (strict_files) {
        for (const std::string &name : list_dir(folder + "/face_data"))
            if (!crops.count(name))
                problems.push_back("crop without face row: " + name);
        for (const std::string &name : list_dir(folder + "/face_jpg"))
            if (!pictures.count(name))
                problems.push_back("picture without image row: " + name);
    }
    return problems;
}

} // namespace grouptest
