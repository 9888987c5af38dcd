// needs: linux sh
#include "storage/smart_storage.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/debug.h"
#include "storage/fake_tools.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace qv {
namespace {

using test::errors_of;
using test::FakeTools;
using test::storage_fixture;

// Builds the record that calculate_percentage_used() reads: device first, then the members in the
// order given. A value may be a number, a text or null, so a table row can also say "key present
// but null", which is not the same as a missing key.
Json life_record(std::initializer_list<std::pair<const char*, Json>> members) {
    Json r = Json::object();
    r["device"] = "sda";
    for (const auto& [k, v] : members) r[k] = v;
    return r;
}

// --- parsing ---------------------------------------------------------------

TEST(SmartParse, ScanKeepsWholeDisksInScanOrder) {
    // Two partitions and two whole devices follow the fixture's lines. The partitions must drop
    // out and the other two must keep their place behind the fixture's four.
    std::string scan = storage_fixture("smartctl/scan.txt") +
                       "/dev/sda1 -d sat # /dev/sda1 [SAT], ATA device\n"
                       "/dev/nvme0n1p2 -d nvme # /dev/nvme0n1p2, NVMe device\n"
                       "/dev/nvme1n1 -d nvme # /dev/nvme1n1, NVMe device\n"
                       "/dev/bus/0 -d megaraid,0 # /dev/bus/0 [megaraid_disk_00], SCSI device\n";
    EXPECT_EQ(parse_scan(scan), (std::vector<std::string>{"/dev/sda", "/dev/sdb", "/dev/sdc", "/dev/nvme0",
                                                           "/dev/nvme1n1", "/dev/bus/0"}));
    struct Case {
        const char* device;
        bool partition;
    } cases[] = {{"/dev/sda", false},     {"/dev/sda1", true},       {"/dev/sdab12", true},
                 {"/dev/nvme0", false},   {"/dev/nvme0n1", false},   {"/dev/nvme0n1p1", true},
                 {"/dev/hda1", false},    {"/dev/bus/0", false},     {"/dev/disk/by-id/x-part1", false}};
    // Only the sdXN and nvmeXnYpZ forms count as partitions. nvme0n1 ends in a digit but is a
    // whole namespace; hda1 and the by-id link are kept as devices.
    for (const auto& c : cases) EXPECT_EQ(is_partition(c.device), c.partition) << c.device;
}

TEST(SmartParse, SafeIntConversion) {
    struct Case {
        const char* text;
        int base;
        Json expected;
    } cases[] = {
        {"0x00", 16, 0},           {"0x0a", 16, 10},         {"0x0A", 16, 10},
        {"097", 10, 97},           {"-12", 10, -12},         {"12h+34m+56.789s", 10, 123456789},
        {"", 10, nullptr},         {"abc", 10, nullptr},     {"-", 10, nullptr},
        {"5-3", 10, nullptr},      {"0x1f", 10, 1},          {"99999999999999999999", 10, nullptr},
        {"9223372036854775807", 10, INT64_MAX},
    };
    // In base 10, characters other than digits and minus are dropped first: "12h+34m+56.789s"
    // becomes 123456789, and "0x1f" leaves "01", so 1. A minus left in the middle, as in "5-3",
    // fails. Twenty digits don't fit 64 bits and give null rather than a clamped value, while
    // INT64_MAX itself still passes.
    for (const auto& c : cases) EXPECT_EQ(safe_int_conversion(c.text, c.base), c.expected) << c.text;
}

TEST(SmartParse, IdentificationTakesTheLabelsOfTheTable) {
    // The labels are mapped to fixed keys, and the path is reduced to its last part, so /dev/sda
    // becomes sda.
    Json ata = parse_identification(storage_fixture("smartctl/sda-info.txt"), "/dev/sda");
    EXPECT_EQ(ata, Json::parse(R"({"device": "sda", "model_family": "Samsung based SSDs",
        "device_model": "Samsung SSD 860 EVO 500GB", "serial_number": "S3Z2NB0K123456A",
        "firmware_version": "RVT04B6Q", "total_capacity": "500,107,862,016 bytes [500 GB]",
        "sector_size": "512 bytes logical/physical", "rotation_rate": "Solid State Device"})"));
    // "Sector Sizes" is not a label of the table.
    Json hdd = parse_identification(storage_fixture("smartctl/sdb-info.txt"), "/dev/sdb");
    EXPECT_FALSE(hdd.contains("sector_size"));
    EXPECT_EQ(hdd["rotation_rate"], "5400 rpm");
    Json nvme = parse_identification(storage_fixture("smartctl/nvme0-info.txt"), "/dev/nvme0");
    // An NVMe drive's Model Number goes into model_family, the key that Model Family also feeds.
    EXPECT_EQ(nvme, Json::parse(R"({"device": "nvme0", "model_family": "Samsung SSD 970 EVO Plus 1TB",
        "serial_number": "S4EWNX0R123456K", "firmware_version": "2B2QEXM7",
        "total_capacity": "1,000,204,886,016 [1.00 TB]"})"));
    // A key fed twice keeps the later line's value, in the first one's place.
    Json twice = parse_identification("Model Number: A\nSerial Number: S\nModel Family: B\n", "/dev/x");
    // B replaces A but model_family stays ahead of serial_number: assigning to an existing key
    // doesn't move it.
    EXPECT_EQ(twice.dump(), R"({"device":"x","model_family":"B","serial_number":"S"})");
}

TEST(SmartParse, AtaHealthRecord) {
    Json ssd = parse_health(storage_fixture("smartctl/sda-health.txt"), "/dev/sda");
    // An attribute can give two keys: wear_leveling_count has the raw value 312 and
    // wear_leveling_count_pct the normalised 85. The wear estimate in the health collector needs
    // the second: 100 - 85 = 15.
    EXPECT_EQ(ssd, Json::parse(R"({"device": "sda", "device_type": "ata", "smart_overall_health": "PASSED",
        "reallocated_sector_ct": 0, "spin_retry_count": 21034, "power_cycle_count": 412,
        "wear_leveling_count": 312, "wear_leveling_count_pct": 85, "smart_attr_179": 0, "smart_attr_181": 0,
        "smart_attr_182": 0, "runtime_bad_block": 0, "reported_uncorrectable_errors": 0,
        "airflow_temperature_celsius": 34, "hardware_ecc_recovered": 0, "udma_crc_error_count": 0,
        "good_block_count": 87, "total_lbas_written": 48394816512})"));

    Json hdd = parse_health(storage_fixture("smartctl/sdb-health.txt"), "/dev/sdb");
    EXPECT_EQ(hdd["temperature_celsius"], 36);        // "36 (Min/Max 18/46)"
    EXPECT_EQ(hdd["load_cycle_count"], 1190);         // 225 comes after 193
    EXPECT_EQ(hdd["calibration_retry_count"], 0);     // id 10
    EXPECT_EQ(hdd["recalibration_retries"], 0);       // id 11
    EXPECT_EQ(hdd["spin_retry_count"], 37652);        // id 9
    EXPECT_FALSE(hdd.contains("power_on_hours"));
}

TEST(SmartParse, NvmeAndUnreadableHealth) {
    bool nvme_section = false;
    // The third argument is an optional out-parameter that tells whether the NVMe section was
    // found.
    Json nvme = parse_health(storage_fixture("smartctl/nvme0-health.txt"), "/dev/nvme0", &nvme_section);
    EXPECT_TRUE(nvme_section);
    EXPECT_EQ(nvme.dump(),
              R"({"device":"nvme0","device_type":"nvme","smart_overall_health":"PASSED","critical_warning":0})");
    // The value is read as hexadecimal: 0x0a is 10.
    EXPECT_EQ(parse_health("=== START OF SMART DATA SECTION ===\nCritical Warning: 0x0a\n", "/dev/nvme1")
                  ["critical_warning"],
              10);

    // A device smartctl cannot open: no marker, only the device.
    Json usb = parse_health(storage_fixture("smartctl/sdc-usb-bridge.txt"), "/dev/sdc", &nvme_section);
    // The flag still holds true from the first call, so this also shows that the parser clears it
    // when it finds no section.
    EXPECT_FALSE(nvme_section);
    EXPECT_EQ(usb.dump(), R"({"device":"sdc"})");

    // Attribute-shaped lines before a marker or in the NVMe section are not attributes.
    Json mixed = parse_health(
        "  5 Reallocated_Sector_Ct 0x0033 100 100 010 Pre-fail Always - 7\n"
        "=== START OF SMART DATA SECTION ===\n"
        "  5 Reallocated_Sector_Ct 0x0033 100 100 010 Pre-fail Always - 7\n",
        "/dev/nvme2");
    // The NVMe marker alone sets device_type; neither of the two attribute lines leaves a key,
    // whichever side of the marker it is on.
    EXPECT_EQ(mixed.dump(), R"({"device":"nvme2","device_type":"nvme"})");
}

TEST(SmartParse, NvmeSmartLog) {
    Json fields = parse_nvme_smart_log(storage_fixture("nvme/nvme0-smart-log.json"));
    // Compared as text, which fixes the key order that the health record takes over when these
    // fields are merged into it.
    EXPECT_EQ(fields.dump(),
              R"({"temperature_celsius":34.9,"avail_spare":100,"spare_thresh":10,"percent_used":2,)"
              R"("data_units_read":14233422,"data_units_written":22941109,"host_read_commands":163447010,)"
              R"("host_write_commands":361018236,"controller_busy_time":1114,"power_cycles":381,)"
              R"("power_on_hours":6215,"unsafe_shutdowns":32,"media_errors":0,"num_err_log_entries":1024,)"
              R"("warning_temp_time":0,"critical_comp_time":0})");
    // A list is valid JSON but has no fields, so it is refused like a broken text. The collector
    // catches the exception and keeps the record it has, see the smart log cases of
    // FailuresOfOneRunAreContained.
    EXPECT_THROW(parse_nvme_smart_log("[1, 2]"), std::exception);
    EXPECT_THROW(parse_nvme_smart_log(R"({"temperature": "hot"})"), std::exception);
    EXPECT_THROW(parse_nvme_smart_log("not json"), std::exception);
    // Ten thousand nested lists have to end in an exception too, not in an exhausted stack.
    EXPECT_THROW(parse_nvme_smart_log(std::string(10000, '[') + std::string(10000, ']')), std::exception);
}

TEST(SmartLife, VendorMapThenFallbackOrder) {
    // The result is an attribute id as text. Either field can decide alone: here the family, in
    // the next two lines the model.
    EXPECT_EQ(get_life_attribute_for_drive("Samsung based SSDs", std::nullopt), "177");
    EXPECT_EQ(get_life_attribute_for_drive(std::nullopt, "WDC WD40EFRX"), "231");
    EXPECT_EQ(get_life_attribute_for_drive(std::nullopt, "HFS256G39TND"), "231");
    // The list order decides, not the field: Samsung's device_model row comes before Intel's family row.
    EXPECT_EQ(get_life_attribute_for_drive("Intel 545s", "samsung thing"), "177");
    // Empty fields count like missing ones: no vendor, so only the fallback order is left for the
    // estimate.
    EXPECT_EQ(get_life_attribute_for_drive("", ""), std::nullopt);
    EXPECT_EQ(get_life_attribute_for_drive(std::nullopt, std::nullopt), std::nullopt);

    struct Case {
        const char* what;
        Json record;
        std::optional<std::string> family, model;
        Json expected;
    } cases[] = {
        {"fallback 231 before 177", life_record({{"life_left_pct", 97}, {"wear_leveling_count_pct", 90}}),
         std::nullopt, std::nullopt, 3},
        {"vendor 177 wins", life_record({{"wear_leveling_count_pct", 85}, {"life_left_pct", 99}}),
         "samsung based ssds", std::nullopt, 15},
        {"vendor attribute absent", life_record({{"media_wearout_indicator_pct", 40}}), "Samsung", std::nullopt, 60},
        {"vendor attribute null", life_record({{"wear_leveling_count_pct", nullptr}, {"endurance_remaining_pct", 70}}),
         "Samsung", std::nullopt, 30},
        {"above 100 clamps to 0", life_record({{"life_left_pct", 120}}), std::nullopt, std::nullopt, 0},
        {"negative clamps to 100", life_record({{"life_left_pct", -5}}), std::nullopt, std::nullopt, 100},
        {"spinning drive", life_record({{"rotation_rate", "7200 rpm"}, {"life_left_pct", 50}}), std::nullopt,
         std::nullopt, nullptr},
        {"solid state", life_record({{"rotation_rate", "Solid State Device"}, {"life_left_pct", 50}}), std::nullopt,
         std::nullopt, 50},
        {"nothing to go by", life_record({}), std::nullopt, std::nullopt, nullptr},
        {"nvme unclamped", life_record({{"device_type", "nvme"}, {"percent_used", 110}, {"life_left_pct", 50}}),
         std::nullopt, std::nullopt, 110},
        {"nvme without nvme-cli", life_record({{"device_type", "nvme"}, {"life_left_pct", 50}}), std::nullopt,
         std::nullopt, nullptr},
    };
    // The estimate is 100 minus the normalised value, kept between 0 and 100: 97 gives 3, 120
    // gives 0 and -5 gives 100. If the vendor's attribute is missing or null, the fallback order
    // is used, so 70 gives 30. An NVMe record takes percent_used as it is, even 110, and a
    // rotation rate in rpm gives null although an attribute is there.
    for (const auto& c : cases)
        EXPECT_EQ(calculate_percentage_used(c.record, c.family, c.model), c.expected) << c.what;
}

// --- collectors with fake tools ----------------------------------------------

class SmartCollectors : public ::testing::Test {
protected:
    // A host with four drives. The command lines must match the collector's own letter for letter,
    // as the answers are filed under the full text. FailuresOfOneRunAreContained calls this again
    // to undo a case.
    void SetUp() override {
        tools.tools_present();
        // The partition is in the scan but has no answers of its own; asking about it would show
        // in the call log.
        tools.answer("smartctl --scan", storage_fixture("smartctl/scan.txt") +
                                            "/dev/sda1 -d sat # /dev/sda1 [SAT], ATA device\n");
        for (const char* dev : {"sda", "sdb", "nvme0"}) {
            // -i is what identification() asks and -A -H what health() asks, so one drive can fail
            // in the first and still have a record in the second.
            tools.answer(std::string("smartctl -i /dev/") + dev, storage_fixture(std::string("smartctl/") + dev + "-info.txt"));
            tools.answer(std::string("smartctl -A -H /dev/") + dev,
                         storage_fixture(std::string("smartctl/") + dev + "-health.txt"));
        }
        // The USB bridge gives status 1 for both: identification() reports an error and leaves the
        // drive out, health() keeps a record with its name alone.
        tools.answer("smartctl -i /dev/sdc", storage_fixture("smartctl/sdc-usb-bridge.txt"), 1);
        tools.answer("smartctl -A -H /dev/sdc", storage_fixture("smartctl/sdc-usb-bridge.txt"), 1);
        tools.answer("nvme smart-log /dev/nvme0 -o json", storage_fixture("nvme/nvme0-smart-log.json"));
    }

    FakeTools tools;
    test::ManualClock clock{1'000'000.0};
};

TEST_F(SmartCollectors, IdentificationOfEveryReadableDrive) {
    SmartStorage storage(tools.settings(), clock);
    Json result;
    auto errors = errors_of([&] { result = storage.identification(); });
    ASSERT_EQ(result.size(), 3u) << result.dump(2);
    EXPECT_EQ(result[0]["device"], "sda");
    EXPECT_EQ(result[1]["device"], "sdb");
    // Both tool versions are added behind the parsed keys, in this order.
    EXPECT_EQ(result[2].dump(),
              R"({"device":"nvme0","model_family":"Samsung SSD 970 EVO Plus 1TB","serial_number":"S4EWNX0R123456K",)"
              R"("firmware_version":"2B2QEXM7","total_capacity":"1,000,204,886,016 [1.00 TB]",)"
              R"j("smartctl_version":"smartctl 7.3 2022-02-28 r5338 [x86_64-linux-6.1.0-18-amd64] (local build)",)j"
              R"j("nvme_cli_version":"nvme version 2.3 (git 2.3)"})j");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Error fetching storage identification for device: /dev/sdc: ", 0), 0u) << errors[0];
    // The partition listed by the scan was never asked about.
    for (const auto& call : tools.calls()) EXPECT_EQ(call.find("sda1"), std::string::npos) << call;
}

TEST_F(SmartCollectors, HealthOfEveryDrive) {
    SmartStorage storage(tools.settings(), clock);
    Json result;
    auto errors = errors_of([&] { result = storage.health(); });
    // errors[0] is evaluated only if the check fails, and then the list has an entry.
    EXPECT_TRUE(errors.empty()) << errors[0];
    ASSERT_EQ(result.size(), 4u) << result.dump(2);
    // The health output carries no model texts, so 177 (normalised 85) comes
    // from the fallback order; the estimate is the record's last key.
    EXPECT_EQ(result[0].dump(),
              R"({"device":"sda","device_type":"ata","smart_overall_health":"PASSED","reallocated_sector_ct":0,)"
              R"("spin_retry_count":21034,"power_cycle_count":412,"wear_leveling_count":312,)"
              R"("wear_leveling_count_pct":85,"smart_attr_179":0,"smart_attr_181":0,"smart_attr_182":0,)"
              R"("runtime_bad_block":0,"reported_uncorrectable_errors":0,"airflow_temperature_celsius":34,)"
              R"("hardware_ecc_recovered":0,"udma_crc_error_count":0,"good_block_count":87,)"
              R"("total_lbas_written":48394816512,"percentage_used":15})");
    EXPECT_EQ(result[1]["temperature_celsius"], 36);
    // Without an estimate the key is left out, not set to null.
    EXPECT_FALSE(result[1].contains("percentage_used"));
    EXPECT_EQ(result[2].dump(), R"({"device":"sdc"})");
    // smartctl's keys come first, then those of nvme-cli's log, then the estimate, which is
    // percent_used unchanged.
    EXPECT_EQ(result[3].dump(),
              R"({"device":"nvme0","device_type":"nvme","smart_overall_health":"PASSED","critical_warning":0,)"
              R"("temperature_celsius":34.9,"avail_spare":100,"spare_thresh":10,"percent_used":2,)"
              R"("data_units_read":14233422,"data_units_written":22941109,"host_read_commands":163447010,)"
              R"("host_write_commands":361018236,"controller_busy_time":1114,"power_cycles":381,)"
              R"("power_on_hours":6215,"unsafe_shutdowns":32,"media_errors":0,"num_err_log_entries":1024,)"
              R"("warning_temp_time":0,"critical_comp_time":0,"percentage_used":2})");
}

TEST_F(SmartCollectors, CachesRunNothingUntilTheyExpire) {
    SmartStorage storage(tools.settings(), clock);
    // Fills the first of the two caches; the other follows at the same clock reading, and the
    // times below are counted from here.
    Json first_health = storage.health();
    Json first_ident = storage.identification();
    const auto calls = tools.calls().size();
    clock.advance(59);
    EXPECT_EQ(storage.health(), first_health);
    EXPECT_EQ(storage.identification(), first_ident);
    EXPECT_EQ(tools.calls().size(), calls);

    clock.advance(2);  // 61 s: health refreshes, identification does not
    storage.health();
    const auto after_health = tools.calls().size();
    EXPECT_GT(after_health, calls);
    storage.identification();
    // Identification keeps its own cache with a longer life: still valid at 61 seconds and stale
    // at 601.
    EXPECT_EQ(tools.calls().size(), after_health);
    clock.advance(540);  // 601 s
    storage.identification();
    EXPECT_GT(tools.calls().size(), after_health);

    // A clock set back makes the cache stale rather than fresh for the jump.
    const auto before_jump = tools.calls().size();
    // The health records date from second 61, so their age is now negative. A plain "age below 60"
    // would call them fresh until the clock had caught up.
    clock.advance(-3600);
    storage.health();
    EXPECT_GT(tools.calls().size(), before_jump);
}

TEST_F(SmartCollectors, UnusableSmartctlGivesAnEmptyListCachedAlso) {
    test::LogLines lines;
    tools.answer("smartctl --version", "", 1, "sudo: a password is required\n");
    SmartStorage storage(tools.settings(), clock);
    EXPECT_EQ(storage.identification(), Json::array());
    EXPECT_EQ(storage.health(), Json::array());
    // One debug line from each of the two collectors, counted before the cached calls.
    EXPECT_EQ(lines.count("smartctl unavailable (not installed or no sudo permissions)"), 2u);
    const auto calls = tools.calls().size();
    // 30 seconds is inside both lifetimes. An empty list has to be cached like a full one, or a
    // host without smartctl would run the check at each call.
    clock.advance(30);
    EXPECT_EQ(storage.identification(), Json::array());
    EXPECT_EQ(storage.health(), Json::array());
    EXPECT_EQ(tools.calls().size(), calls);
}

TEST_F(SmartCollectors, VersionQueryFailureLeavesNoRecords) {
    test::LogLines lines;
    tools.sudo_refuses_repeats();  // the checks pass, the version queries after them fail
    SmartStorage storage(tools.settings(), clock);
    Json result;
    auto errors = errors_of([&] { result = storage.identification(); });
    EXPECT_EQ(result, Json::array());
    // The availability check passed, but without a version the collector takes the same way out as
    // for a missing smartctl.
    EXPECT_TRUE(lines.contains("smartctl unavailable (not installed or no sudo permissions)"));
    // The failed smartctl query doesn't keep the nvme-cli query from running, so both report.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("Error fetching smartctl version: ", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1].rfind("Error fetching nvme-cli version: ", 0), 0u) << errors[1];
    // The collector gives up before the scan, so no drive is asked.
    for (const auto& call : tools.calls()) EXPECT_EQ(call.find("scan"), std::string::npos);
}

TEST_F(SmartCollectors, FailuresOfOneRunAreContained) {
    struct Case {
        const char* what;
        std::function<void(FakeTools&)> setup;
        std::vector<std::string> errors;  // prefixes, in order
        std::size_t records;
    } cases[] = {
        {"empty scan", [](FakeTools& t) { t.answer("smartctl --scan", ""); }, {"No storage devices found"}, 0},
        {"scan not UTF-8", [](FakeTools& t) { t.answer("smartctl --scan", "/dev/sd\xff -d sat\n"); },
         {"Error fetching storage devices: ", "No storage devices found"}, 0},
        {"smart log fails",
         [](FakeTools& t) { t.answer("nvme smart-log /dev/nvme0 -o json", "", 1, "NVMe status: INVALID_NS\n"); },
         {"Error fetching NVMe enhanced info for device: /dev/nvme0: "}, 4},
        {"smart log not JSON", [](FakeTools& t) { t.answer("nvme smart-log /dev/nvme0 -o json", "{\"temper"); },
         {"Error fetching NVMe enhanced info for device: /dev/nvme0: "}, 4},
    };
    for (const auto& c : cases) {
        c.setup(tools);
        // A new object for each case, because the previous one would answer from its cache.
        SmartStorage storage(tools.settings(), clock);
        Json result;
        auto errors = errors_of([&] { result = storage.health(); });
        EXPECT_EQ(errors.size(), c.errors.size()) << c.what;
        // The count is only expected, not asserted, so the lists may differ in length here; the
        // shorter one sets the bound.
        for (std::size_t i = 0; i < std::min(errors.size(), c.errors.size()); ++i)
            EXPECT_EQ(errors[i].rfind(c.errors[i], 0), 0u) << c.what << ": " << errors[i];
        EXPECT_EQ(result.size(), c.records) << c.what;
        // Four records mean that only the SMART log was lost: the NVMe record keeps smartctl's
        // fields and has no estimate, because percent_used comes from the log.
        if (c.records == 4) {
            EXPECT_EQ(result[3].dump(),
                      R"({"device":"nvme0","device_type":"nvme","smart_overall_health":"PASSED","critical_warning":0})");
        }
        SetUp();  // restore the healthy host for the next case
    }
}

TEST_F(SmartCollectors, WithoutNvmeCliTheNvmeRecordHasNoLogFields) {
    tools.answer("nvme version", "", 1, "sudo: a password is required\n");
    SmartStorage storage(tools.settings(), clock);
    Json ident = storage.identification();
    // The key stays in each record, with null in place of a version.
    for (const auto& r : ident) EXPECT_TRUE(r["nvme_cli_version"].is_null());
    Json health = storage.health();
    EXPECT_EQ(health[3].dump(),
              R"({"device":"nvme0","device_type":"nvme","smart_overall_health":"PASSED","critical_warning":0})");
    // The failed check keeps the log from being asked for at all.
    for (const auto& call : tools.calls()) EXPECT_EQ(call.find("smart-log"), std::string::npos);
}

TEST_F(SmartCollectors, AToolThatNeverAnswersCostsOneBoundedWait) {
    tools.hang("smartctl -A -H /dev/sdb");
    SmartStorage storage(tools.settings(1.5), clock);
    Json result;
    auto start = std::chrono::steady_clock::now();
    auto errors = errors_of([&] { result = storage.health(); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Error fetching storage info for device: /dev/sdb: ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("timed out"), std::string::npos) << errors[0];
    // A timeout drops the drive's record, unlike the exit status 1 of sdc, which moves up to index
    // 1.
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result[1]["device"], "sdc");

    // An availability check that hangs: smartctl counts as unavailable.
    FakeTools stuck;
    stuck.hang("smartctl --version");
    // The second argument limits the check, here to half a second, while runs keep 10.
    SmartStorage unavailable(stuck.settings(10, 0.5), clock);
    errors = errors_of([&] { result = unavailable.health(); });
    EXPECT_EQ(result, Json::array());
    EXPECT_EQ(errors, std::vector<std::string>{"smartctl availability check timed out"});
}

// The process's own collectors (the registry's rows) run the tools found on
// the agent's PATH with the real clock: a second call at once is a cache hit.
TEST_F(SmartCollectors, ProcessCollectorsAnswerFromTheirCaches) {
    // The process's collectors take no settings, so the fake host reaches them through the
    // environment of the process itself.
    auto settings = tools.settings();
    const char* old_path = std::getenv("PATH");
    // Copied at once, since the setenv() below may invalidate the pointer getenv() gave.
    const std::string saved_path = old_path ? old_path : "";
    ::setenv("PATH", (*settings.env)["PATH"].c_str(), 1);
    ::setenv("QV_FAKE_TOOLS", (*settings.env)["QV_FAKE_TOOLS"].c_str(), 1);
    // These caches outlive the test. An earlier call in the same process could have left an answer
    // that comes back here in place of the fake host's.
    Json ident = smart_storage_identification();
    Json health = smart_storage_health();
    const auto calls = tools.calls().size();
    EXPECT_EQ(smart_storage_identification(), ident);
    EXPECT_EQ(smart_storage_health(), health);
    EXPECT_EQ(tools.calls().size(), calls);
    ::setenv("PATH", saved_path.c_str(), 1);
    ::unsetenv("QV_FAKE_TOOLS");
    // Asserted only after PATH is restored: a failed ASSERT leaves the test function at once and
    // would leave the changed environment to the tests after it.
    ASSERT_EQ(ident.size(), 3u) << ident.dump();
    ASSERT_EQ(health.size(), 4u) << health.dump();
    EXPECT_EQ(health[0]["percentage_used"], 15);
    EXPECT_EQ(health[3]["percentage_used"], 2);
}

// --- the real tools, where this machine has them ---------------------------

TEST(SmartRealTools, VersionsAndScanOfTheInstalledTools) {
    if (!std::filesystem::exists("/usr/sbin/smartctl") || !std::filesystem::exists("/usr/sbin/nvme"))
        GTEST_SKIP() << "smartmontools or nvme-cli not installed";
    FakeTools tools;  // only its sudo: the tools are the real ones
    auto settings = tools.settings();
    (*settings.env)["PATH"] = tools.dir().path() + "/bin/sudo-only:/usr/sbin:/usr/bin:/bin";
    // Only this subdirectory is on the path, not bin itself, so smartctl and nvme are the
    // installed ones while sudo is still the fake.
    tools.dir().write("bin/sudo-only/sudo", storage_fixture("bin/sudo"));
    std::filesystem::permissions(tools.dir() / "bin/sudo-only/sudo", std::filesystem::perms::owner_all);
    SmartStorage storage(settings);
    ASSERT_TRUE(storage.smartctl_available());
    ASSERT_TRUE(storage.nvme_cli_available());
    EXPECT_EQ(storage.get_smartctl_version().get<std::string>().rfind("smartctl 7.", 0), 0u);
    EXPECT_EQ(storage.get_nvme_cli_version().get<std::string>().rfind("nvme version 2.", 0), 0u);
    // Whatever the scan finds here, it lists no partitions.
    for (const auto& device : storage.list_storage_devices()) EXPECT_FALSE(is_partition(device)) << device;

    // A device the tools cannot open: smartctl's health run still gives a
    // record with the device alone, its identification run and nvme-cli's
    // SMART log fail with an error line each.
    const std::string missing = "/dev/qv-no-such-disk";
    start_log_capture();
    Json health = storage.get_storage_info(missing);
    Json ident = storage.get_storage_identification(missing);
    Json log = storage.get_nvme_enhanced_info(missing);
    auto errors = stop_log_capture();
    EXPECT_EQ(health.dump(), R"({"device":"qv-no-such-disk"})");
    EXPECT_TRUE(ident.is_null());
    // Empty, not null: there is simply nothing to add to the health record.
    EXPECT_EQ(log, Json::object());
    // Two lines for three calls: the health call adds none.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("Error fetching storage identification for device: /dev/qv-no-such-disk: ", 0), 0u)
        << errors[0];
    EXPECT_EQ(errors[1].rfind("Error fetching NVMe enhanced info for device: /dev/qv-no-such-disk: ", 0), 0u)
        << errors[1];
}

}  // namespace
}  // namespace qv
