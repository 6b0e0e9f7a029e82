// Face attribute results: the score-list record, the second form (argmax per
// group, ties to the lower class, age rounding) and the debug form switched
// by SHOW_FACEATTR.
#include "dqvl1_faceattr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// Feeds one hand-made score list to the attribute functions and checks the records they build. The
// helper returns a new list per call, with a known winner in each group, so a test may change its
// copy. The tests fill a record, compare it and free it with the function that belongs to its
// form. SHOW_FACEATTR is state of the whole process: it selects the plain or the debug version of
// the second form, so the tests that depend on it set or clear it themselves.
std::vector<float> scores() {
    std::vector<float> s(DQVL1_ATTR_SCORES, 0.0f);
    // The age, placed on a half so that the first form shows it unchanged and the second shows it
    // rounded to 24.
    s[0] = 23.5f;
    s[1] = 0.3f, s[2] = 0.7f;                                   // gender
    float head[5] = {0.1f, 0.2f, 0.5f, 0.1f, 0.1f};             // headwear
    // Headwear fills places 3 to 7. The groups do not lie end to end: places 8, 13, 23 and 29
    // belong to none of the groups set here and stay 0.
    for (int i = 0; i < 5; ++i) s[3 + i] = head[i];
    float g[4] = {0.6f, 0.2f, 0.1f, 0.1f};                       // group G
    for (int i = 0; i < 4; ++i) s[9 + i] = g[i];
    // Places 14 to 21 get 0.05 and place 22 gets 0.5, so the winner is class 8.
    for (int i = 0; i < 9; ++i) s[14 + i] = i == 8 ? 0.5f : 0.05f;  // group N: last wins
    float m[5] = {0.8f, 0.05f, 0.05f, 0.05f, 0.05f};             // mouth occlusion
    for (int i = 0; i < 5; ++i) s[24 + i] = m[i];
    float e[5] = {0.1f, 0.7f, 0.1f, 0.05f, 0.05f};               // eye occlusion
    for (int i = 0; i < 5; ++i) s[30 + i] = e[i];
    return s;
}

TEST(FaceAttr, ScoreListRecord) {
    std::vector<float> s = scores();
    DQVL1_FACE_ATTR_ST a{};
    ASSERT_EQ(dqvl1_fill_faceattr_result(s.data(), &a), 0);
    EXPECT_EQ(a.filled, 1);
    EXPECT_EQ(a.value_a, 23.5f);
    ASSERT_EQ(a.gender.count, 2);
    EXPECT_EQ(a.gender.values[1], 0.7f);
    ASSERT_EQ(a.left_eyeocc.count, 4);
    // The comparison is exact, so the expected value is written as a float sum of the first three
    // eye scores and not as 0.9, which could differ in the last bit.
    EXPECT_EQ(a.left_eyeocc.values[0], 0.1f + 0.7f + 0.1f);
    EXPECT_EQ(a.left_eyeocc.values[1], 0.0f);
    EXPECT_EQ(a.left_eyeocc.values[2], 0.05f);
    EXPECT_EQ(a.right_eyeocc.values[3], 0.05f);
    EXPECT_EQ(a.mouthocc.values[0], 0.8f);
    // What the first mouth score leaves of 1, about 0.2.
    EXPECT_EQ(a.mouthocc.values[2], 1.0f - 0.8f);
    EXPECT_EQ(a.headwear.values[0], 0.0f);
    EXPECT_EQ(a.headwear.values[4], 0.1f + 0.1f);
    EXPECT_EQ(a.group_g.values[0], 0.6f);
    EXPECT_EQ(a.empty1.values, nullptr);
    dqvl1_free_face_attr(&a);
    EXPECT_EQ(a.gender.values, nullptr);
    dqvl1_free_face_attr(&a);  // twice is harmless
    EXPECT_EQ(dqvl1_fill_faceattr_result(nullptr, &a), -1);
}

TEST(FaceAttr, SecondFormVectors) {
    // A value inherited from the caller's environment could switch on the debug form, which has
    // other labels.
    unsetenv("SHOW_FACEATTR");
    std::vector<float> s = scores();
    DQVL1_ATTR_V2_ST head{};
    ASSERT_EQ(dqvl1_fill_faceattr_v2(s.data(), &head), 0);
    // Six groups and the age. Their order is not that of the score list: gender, eyes, mouth,
    // group N, headwear, group G, then age.
    ASSERT_EQ(head.count, 7);
    const DQVL1_ATTR_V2_ITEM_ST *it = head.items;
    EXPECT_EQ(it[0].id, 2);
    EXPECT_EQ(it[0].labels[0].id, 2);  // gender class 1 wins
    EXPECT_EQ(it[0].labels[0].score, 0.7f);
    // Eye occlusion 0.1, 0.7, 0.1, 0.05, 0.05: kind 2, value 0.85, label {33, 0.7}.
    EXPECT_EQ(it[1].id, 64);
    EXPECT_EQ(it[1].kind, 2);
    // Subtracted step by step for the same exact float result, about 0.85.
    EXPECT_EQ(it[1].value, 1.0f - 0.1f - 0.05f);
    EXPECT_EQ(it[1].labels[0].id, 33);
    EXPECT_EQ(it[1].labels[0].score, 0.7f);
    // Mouth: the first class wins: kind 1, label {2, s0}.
    EXPECT_EQ(it[2].kind, 1);
    EXPECT_EQ(it[2].value, 0.8f);
    EXPECT_EQ(it[2].labels[0].id, 2);
    // Group N: the last class wins: kind 0, label {0, s8}.
    EXPECT_EQ(it[3].id, 68);
    EXPECT_EQ(it[3].kind, 0);
    EXPECT_EQ(it[3].labels[0].id, 0);
    EXPECT_EQ(it[3].labels[0].score, 0.5f);
    // Headwear: class 2 wins: label {1 + 2, 0.5}.
    EXPECT_EQ(it[4].labels[0].id, 3);
    EXPECT_EQ(it[5].kind, 1);
    EXPECT_EQ(it[5].labels[0].id, 1);
    EXPECT_EQ(it[6].id, 1);
    EXPECT_EQ(it[6].label_count, 0);
    EXPECT_EQ(it[6].labels, nullptr);
    // The age item has no labels and carries its number in value: 23.5 rounds up to 24.
    EXPECT_EQ(it[6].value, 24.0f);
    dqvl1_free_faceattr_v2(&head);
    EXPECT_EQ(head.items, nullptr);
    // Freeing again after items became null, or freeing a null head, has to be accepted.
    dqvl1_free_faceattr_v2(&head);
    dqvl1_free_faceattr_v2(nullptr);
}

TEST(FaceAttr, ArgmaxTiesAndRounding) {
    const float tie[4] = {0.2f, 0.4f, 0.4f, 0.0f};
    // Classes 1 and 2 share the top score 0.4, and the lower one is returned.
    EXPECT_EQ(dqvl1_attr_argmax(tie, 4), 1);
    const float zeros[3] = {0, 0, 0};
    EXPECT_EQ(dqvl1_attr_argmax(zeros, 3), 0);
    const float negative[2] = {-1, -0.5f};
    // With both scores below zero the answer is class 0, although -0.5 is the larger.
    EXPECT_EQ(dqvl1_attr_argmax(negative, 2), 0);
    std::vector<float> s = scores();
    // A half rounds up and anything less rounds down: 23.5 gives 24 and 23.49 gives 23.
    struct Age {
        float a, want;
    } ages[] = {{23.5f, 24.0f}, {23.49f, 23.0f}, {0.0f, 0.0f}, {7.99f, 8.0f}};
    for (const auto &age : ages) {
        s[0] = age.a;
        DQVL1_ATTR_V2_ST head{};
        ASSERT_EQ(dqvl1_fill_faceattr_v2(s.data(), &head), 0);
        EXPECT_EQ(head.items[6].value, age.want) << age.a;
        dqvl1_free_faceattr_v2(&head);
    }
}

TEST(FaceAttr, DebugFormBySwitch) {
    std::vector<float> s = scores();
    struct Env {
        // A number other than zero turns the debug form on. An unset variable, "0" and text that
        // is no number leave it off.
        const char *value;
        bool debug;
    } envs[] = {{nullptr, false}, {"0", false}, {"1", true}, {"abc", false}, {"3", true}};
    for (const auto &e : envs) {
        if (e.value == nullptr)
            unsetenv("SHOW_FACEATTR");
        else
            setenv("SHOW_FACEATTR", e.value, 1);
        DQVL1_ATTR_V2_ST head{};
        ASSERT_EQ(dqvl1_fill_faceattr_v2(s.data(), &head), 0);
        int labels = 0;
        for (int i = 0; i < head.count; ++i)
            labels += head.items[i].label_count;
        // The plain form gives one winner for each of the six groups. The debug form lists the
        // classes of every group: 2 + 5 + 5 + 9 + 5 + 4 = 30.
        EXPECT_EQ(labels, e.debug ? 30 : 6) << (e.value ? e.value : "unset");
        if (e.debug) {
            EXPECT_EQ(head.items[1].labels[4].id, 32);
            EXPECT_EQ(head.items[4].labels[4].id, 0);
            // In the debug form the ninth label of group N has id 55, while the plain form labels
            // that winning class 0.
            EXPECT_EQ(head.items[3].labels[8].id, 55);
            EXPECT_EQ(head.items[0].kind, 2);
        }
        dqvl1_free_faceattr_v2(&head);
    }
    // Keeps the last value of the table from reaching tests that run later in this process.
    unsetenv("SHOW_FACEATTR");
}

}  // namespace
