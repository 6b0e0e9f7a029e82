// What the face-library tests that stop or starve a writing call share: a
// library of six faces in two groups, the writing calls run on it with what
// each may change, and both databases read with SQLite directly.
#pragma once

#include "dqvl1_group.h"

#include <testsupport/testsupport.h>

#include <sqlite3.h>

#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace group_fixture {

inline std::string quote(const std::string &s) { return "'" + s + "'"; }

// One face as the databases hold it.
struct Face {
    int64_t id = 0;
    std::string image;
    std::set<std::string> groups;
    bool operator==(const Face &o) const { return image == o.image && groups == o.groups; }
};

// A database's faces by face token, and its group names.
struct Rows {
    std::map<std::string, Face> faces;
    std::set<std::string> groups;
    bool readable = false;
};

// Same faces under the same ids and tokens, same pictures and groups.
inline bool same_rows(const Rows &a, const Rows &b) {
    if (a.groups != b.groups || a.faces.size() != b.faces.size())
        return false;
    for (const auto &[token, face] : a.faces) {
        auto it = b.faces.find(token);
        if (it == b.faces.end() || !(it->second == face) || it->second.id != face.id)
            return false;
    }
    return true;
}

inline Rows read_rows(const std::string &path) {
    Rows rows;
    // Read-write, as any next open: a journal left hot by a failed commit
    // is rolled back first.
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    auto text = [](sqlite3_stmt *s, int col) {
        const unsigned char *t = sqlite3_column_text(s, col);
        return t ? std::string(reinterpret_cast<const char *>(t)) : std::string();
    };
    sqlite3_stmt *stmt = nullptr;
    bool ok = sqlite3_prepare_v2(db,
                                 "SELECT f.face_id, f.face_token, i.image_token FROM face_db_table f "
                                 "LEFT JOIN img_face_bundle_db_table b ON b.face_id = f.face_id "
                                 "LEFT JOIN image_db_table i ON i.image_id = b.image_id;",
                                 -1, &stmt, nullptr) == SQLITE_OK;
    while (ok && sqlite3_step(stmt) == SQLITE_ROW) {
        Face &f = rows.faces[text(stmt, 1)];
        f.id = sqlite3_column_int64(stmt, 0);
        f.image = text(stmt, 2);
    }
    sqlite3_finalize(stmt);
    ok = ok && sqlite3_prepare_v2(db,
                                  "SELECT f.face_token, g.group_name FROM bundle_db_table b "
                                  "JOIN group_db_table g ON g.group_id = b.group_id "
                                  "JOIN face_db_table f ON f.face_id = b.face_id;",
                                  -1, &stmt, nullptr) == SQLITE_OK;
    while (ok && sqlite3_step(stmt) == SQLITE_ROW)
        rows.faces[text(stmt, 0)].groups.insert(text(stmt, 1));
    sqlite3_finalize(stmt);
    ok = ok && sqlite3_prepare_v2(db, "SELECT group_name FROM group_db_table;", -1, &stmt, nullptr) == SQLITE_OK;
    while (ok && sqlite3_step(stmt) == SQLITE_ROW)
        rows.groups.insert(text(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    rows.readable = ok;
    return rows;
}

inline bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// What a call reported: its result and the per-token results of a batch.
struct Outcome {
    bool ok = false;
    bool token_ok[2] = {false, false};
};

// The faces of the library: tokens by index.
struct Tokens {
    std::vector<std::string> face, image;
};

using CallBody = std::function<Outcome(DQVL1_HANDLE_INFO *, const Tokens &, const testsupport::Bytes &)>;

// One writing call with what it changes when it reports success.
struct Call {
    const char *name;
    CallBody run;
    // Faces it deletes (indices), per token for a batch.
    std::vector<int> deletes;
    // A binding it adds (bind) or removes (unbind): group and face index.
    const char *bind_group = nullptr;
    int bind_face = -1;
    bool unbind = false;
    const char *deletes_group = nullptr;
    const char *creates_group = nullptr;
    bool enrols = false;
};

inline Outcome single(int ret) {
    Outcome o;
    o.ok = ret == 0;
    return o;
}

inline Outcome batch(DQVL1_HANDLE_INFO *h, const std::vector<std::string> &tokens) {
    std::vector<DQVL1_STRING_ST> items(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i)
        items[i].str = const_cast<char *>(tokens[i].c_str());
    DQVL1_STRING_LIST_ST list{static_cast<int32_t>(items.size()), items.data()};
    std::vector<int32_t> results(tokens.size(), 7);
    Outcome o;
    o.ok = dqvl1_delete_face_batch_by_image_token(h, &list, results.data()) == 0;
    for (size_t i = 0; i < tokens.size() && i < 2; ++i)
        o.token_ok[i] = results[i] == 0;
    return o;
}

inline const std::string kUnknownToken = "AAAAAAAAAAAAAAAAAAAAAA==";

// The writing calls of the API on the library of enrol_library.
inline const std::vector<Call> &calls() {
    static const std::vector<Call> list = {
        {"batch of one", [](DQVL1_HANDLE_INFO *h, const Tokens &t, const testsupport::Bytes &) {
             return batch(h, {t.image[1]});
         }, {1}},
        {"batch of two", [](DQVL1_HANDLE_INFO *h, const Tokens &t, const testsupport::Bytes &) {
             return batch(h, {t.image[2], t.image[4]});
         }, {2, 4}},
        {"batch with an unknown token", [](DQVL1_HANDLE_INFO *h, const Tokens &t, const testsupport::Bytes &) {
             return batch(h, {kUnknownToken, t.image[3]});
         }, {-1, 3}},
        {"delete by face token", [](DQVL1_HANDLE_INFO *h, const Tokens &t, const testsupport::Bytes &) {
             return single(dqvl1_delete_face(h, t.face[0].c_str()));
         }, {0}},
        {"delete by image token", [](DQVL1_HANDLE_INFO *h, const Tokens &t, const testsupport::Bytes &) {
             return single(dqvl1_delete_face_by_image_token(h, t.image[5].c_str()));
         }, {5}},
        {"enrolment", [](DQVL1_HANDLE_INFO *h, const Tokens &, const testsupport::Bytes &jpeg) {
             DQVL1_JPEG_ST pic{0, const_cast<uint8_t *>(jpeg.data()), static_cast<uint32_t>(jpeg.size())};
             DQVL1_ADD_FACE_RESULT_ST *res = nullptr;
             Outcome o = single(dqvl1_add_face(h, &pic, &res));
             if (res != nullptr)
                 dqvl1_delete(res);
             return o;
         }, {}, nullptr, -1, false, nullptr, nullptr, true},
        {"bind", [](DQVL1_HANDLE_INFO *h, const Tokens &t, const testsupport::Bytes &) {
             return single(dqvl1_bind_group(h, "g2", t.face[0].c_str()));
         }, {}, "g2", 0},
        {"bind by image token", [](DQVL1_HANDLE_INFO *h, const Tokens &t, const testsupport::Bytes &) {
             return single(dqvl1_bind_group_by_image_token(h, "g1", t.image[5].c_str()));
         }, {}, "g1", 5},
        {"unbind", [](DQVL1_HANDLE_INFO *h, const Tokens &t, const testsupport::Bytes &) {
             return single(dqvl1_unbind_group(h, "g1", t.face[1].c_str()));
         }, {}, "g1", 1, true},
        {"delete group", [](DQVL1_HANDLE_INFO *h, const Tokens &, const testsupport::Bytes &) {
             return single(dqvl1_delete_local_group(h, "g2"));
         }, {}, nullptr, -1, false, "g2"},
        {"create group", [](DQVL1_HANDLE_INFO *h, const Tokens &, const testsupport::Bytes &) {
             return single(dqvl1_create_local_group(h, "g3"));
         }, {}, nullptr, -1, false, nullptr, "g3"},
    };
    return list;
}

// A distinct JPEG made by cjpeg from a generated picture; scratch is a
// folder for its two files.
inline testsupport::Bytes make_jpeg(const std::string &scratch, int seed) {
    const std::string ppm = scratch + "/p.ppm", out = scratch + "/p.jpg";
    std::string data = "P6\n160 120\n255\n";
    for (int k = 0; k < 160 * 120; ++k) {
        data.push_back(static_cast<char>((k * 3 + seed * 17) & 255));
        data.push_back(static_cast<char>((k / 160 * 5 + seed) & 255));
        data.push_back(static_cast<char>(seed * 40 & 255));
    }
    testsupport::write_file(ppm, data);
    if (testsupport::run_command("cjpeg -quality 80 -outfile " + quote(out) + " " + quote(ppm)) != 0)
        return {};
    return testsupport::read_bytes(out);
}

// Enrols six faces on an open handle: faces 0-2 in g1, 2-4 in g2, face 5 in
// none. False (with the step) when a call fails.
inline bool enrol_library(DQVL1_HANDLE_INFO *handle, const std::string &scratch, Tokens *tokens,
                          std::string *failed) {
    if (dqvl1_create_local_group(handle, "g1") != 0 || dqvl1_create_local_group(handle, "g2") != 0) {
        *failed = "create the groups";
        return false;
    }
    for (int i = 0; i < 6; ++i) {
        testsupport::Bytes picture = make_jpeg(scratch, i);
        DQVL1_JPEG_ST pic{0, picture.data(), static_cast<uint32_t>(picture.size())};
        DQVL1_ADD_FACE_RESULT_ST *res = nullptr;
        if (picture.empty() || dqvl1_add_face(handle, &pic, &res) != 0) {
            *failed = "enrol face " + std::to_string(i);
            return false;
        }
        tokens->face.push_back(res->face_token);
        tokens->image.push_back(res->image_token);
        dqvl1_delete(res);
        if ((i <= 2 && dqvl1_bind_group(handle, "g1", tokens->face[i].c_str()) != 0) ||
            (i >= 2 && i <= 4 && dqvl1_bind_group(handle, "g2", tokens->face[i].c_str()) != 0)) {
            *failed = "bind face " + std::to_string(i);
            return false;
        }
    }
    return true;
}

}  // namespace group_fixture
