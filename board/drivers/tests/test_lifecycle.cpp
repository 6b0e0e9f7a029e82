// Load and unload of every board module: node, messages, the debug
// parameter, and a clean unwind when a set-up step fails.
#include "driver_fixture.h"

namespace boardtest {
namespace {

// Runs one set of load and unload checks over five board modules, each described by a row of names
// and expected log lines. The parameterised tests take a row, load the module by name and compare
// the log, the device node and the count of held resources. That count must be back at zero after
// an unload and after a failed load, or something has leaked. A last test, outside the table,
// covers the quiet debug level.
struct Module {
    const char *name;
    const char *node;
    const char *load;
    const char *loaded;
    const char *unload;
    const char *add_fail;
    const char *node_fail;
    const char *allocated;
    bool verbose_always;
};

// The texts must match the drivers' messages byte for byte, including the newline. The buzzer's
// row alone has verbose_always set, as its allocation line appears without the debug parameter.
const Module kModules[] = {
    {"alarm_in", "drv_alarm_in", "[Alarm In Driver Load]\n", "[Alarm In Driver Load OK]\n",
     "Alarm In Driver Remove OK\n", "[Alarm In cdev add fail!]\n", "[Alarm In class_dev fail!]\n",
     "Alarm In Device allocation Complete.\n", false},
    {"alarm_out", "drv_alarm_out", "[Alarm Out Driver Load]\n", "[Alarm Out Driver Load OK]\n",
     "Alarm Out Driver Remove OK\n", "[Alarm Out cdev add fail!]\n", "[Alarm Out class_dev fail!]\n",
     "Alarm Out Device allocation Complete.\n", false},
    {"key", "drv_key", "[Key Driver Load]\n", "[Key Driver Load OK]\n", "[Key Driver Removed OK]\n",
     "[Key cdev add fail!]\n", "[Key class_dev fail!]\n", "Key Device allocation Complete.\n", false},
    {"buzzer", "drv_buzzer", "[Buzzer Driver Load]\n", "[Buzzer Driver Load OK]\n",
     "[Buzzer Diver Remove OK]\n", "[Buzzer cdev add fail!]\n", "[Buzzer class_dev fail!]\n",
     "Buzzer Device allocation Complete.\n", true},
    {"led", "drv_led", "[Led Driver Load]\n", "[Led Driver Load OK]\n", "[Led Driver Remove OK]\n",
     "[Led cdev add fail!]\n", "[Led class_dev fail!]\n", "Led Device allocation Complete.\n", false},
};

// GoogleTest finds this by argument-dependent lookup and prints the module's name in failures
// instead of the raw bytes of the struct.
void PrintTo(const Module &m, std::ostream *os) { *os << m.name; }

class LifecycleTest : public DriverTest, public ::testing::WithParamInterface<Module> {};

TEST_P(LifecycleTest, LoadCreatesTheNodeAndUnloadReleasesEverything) {
    const Module &m = GetParam();
    ASSERT_EQ(kmod_load(m.name), 0);
    EXPECT_TRUE(kdev_exists(m.node));
    EXPECT_TRUE(log_has(m.load));
    EXPECT_TRUE(log_has(m.loaded));
    // An equality, not a plain expectation: the line must be missing for the other four modules.
    EXPECT_EQ(log_has(m.allocated), m.verbose_always) << "allocation line only with debug > 0";
    // A second load is refused, and the unload below shows that the first one still stands.
    EXPECT_EQ(kmod_load(m.name), -EEXIST);
    // Lets any periodic work run before the unload has to stop it.
    kstandin_step(50);
    ASSERT_EQ(kmod_unload(m.name), 0);
    EXPECT_TRUE(log_has(m.unload));
    EXPECT_FALSE(kdev_exists(m.node));
    EXPECT_EQ(kstandin_held_resources(), 0);
    // A second load after unload starts afresh.
    ASSERT_EQ(kmod_load(m.name), 0);
    ASSERT_EQ(kmod_unload(m.name), 0);
    EXPECT_EQ(kstandin_held_resources(), 0);
}

TEST_P(LifecycleTest, DebugParameterShowsTheDeviceNumbers) {
    const Module &m = GetParam();
    // Set before the load, because the lines checked here are printed while loading.
    ASSERT_EQ(kmod_set_param(m.name, "debug", 1), 0);
    ASSERT_EQ(kmod_load(m.name), 0);
    EXPECT_TRUE(log_has("MAJOR["));
    EXPECT_TRUE(log_has(m.allocated));
}

TEST_P(LifecycleTest, FailedSetUpStepUnwindsAndFailsTheLoad) {
    const Module &m = GetParam();
    struct Fault {
        int which;
        const char *message;
    } faults[] = {
        {KSTANDIN_FAIL_CHRDEV_REGION, "Can't register device\n"},
        {KSTANDIN_FAIL_CLASS_CREATE, m.node_fail},
        {KSTANDIN_FAIL_CDEV_ADD, m.add_fail},
        {KSTANDIN_FAIL_DEVICE_CREATE, m.node_fail},
    };
    // Each pass needs the one before it to have unwound fully; a module left loaded would answer
    // -EEXIST instead of -1.
    for (const Fault &f : faults) {
        // Class and device creation share one message, so an old log could satisfy the later
        // check.
        kstandin_clear_log();
        kstandin_fail_next(f.which);
        EXPECT_EQ(kmod_load(m.name), -1) << f.which;
        EXPECT_TRUE(log_has(f.message)) << f.which << ": " << kstandin_log();
        EXPECT_FALSE(log_has(m.loaded));
        EXPECT_FALSE(kdev_exists(m.node));
        EXPECT_EQ(kstandin_held_resources(), 0) << f.which;
    }
}

// Uses the module name as the test name suffix, which must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Modules, LifecycleTest, ::testing::ValuesIn(kModules),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DriverTest, QuietDebugLevelKeepsOnlyTheAlwaysMessages) {
    ASSERT_EQ(kmod_set_param("key", "debug", -1), 0);
    ASSERT_EQ(kmod_set_param("alarm_in", "debug", -1), 0);
    ASSERT_EQ(kmod_load("key"), 0);
    ASSERT_EQ(kmod_load("alarm_in"), 0);
    // The closing bracket matters: it keeps this line apart from the "Load OK" line, which begins
    // with the same words.
    EXPECT_FALSE(log_has("[Key Driver Load]"));
    EXPECT_FALSE(log_has("[Key Driver Load OK]"));
    EXPECT_FALSE(log_has("[Alarm In Driver Load]\n"));
    // This module's OK line is printed even at -1, unlike the key driver's.
    EXPECT_TRUE(log_has("[Alarm In Driver Load OK]\n"));
}

} // namespace
} // namespace boardtest
