// Error-type and device-error texts over fake platform maps that the test
// sets: the fields of the code, and every kind of miss giving the very
// address of error_str_null.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "lcutil/util.h"
#include "platform/deverr.h"

namespace {

// What the fake maps hand out, and what they were asked.
struct FakeMaps {
    // A null pointer stands for a platform without a type map; type_count is then not handed out.
    const dev_err_type_entry_t *types = nullptr;
    uint32_t type_count = 0;
    // One map for each selector from 0 to 15; null means that the selector has no map.
    const dev_err_enum_entry_t *enums[16] = {};
    uint32_t enum_counts[16] = {};
    std::vector<uint32_t> selectors;
    std::vector<unsigned> to_str_values;
} fake;

}  // namespace

// Defined outside the namespace and with C linkage, so that the code under test links to this
// function by its platform name.
extern "C" const dev_err_type_entry_t *dev_get_err_type_string_map(uint32_t *count) {
    if (fake.types != nullptr) *count = fake.type_count;
    return fake.types;
}

extern "C" const dev_err_enum_entry_t *dev_get_err_enum_string_map(uint32_t selector,
                                                                  uint32_t *count) {
    // Logged before the range check, so a selector that is out of range or has no map can be seen
    // too.
    fake.selectors.push_back(selector);
    if (selector >= 16 || fake.enums[selector] == nullptr) return nullptr;
    *count = fake.enum_counts[selector];
    return fake.enums[selector];
}

namespace {

const char *asic_text(unsigned v) {
    fake.to_str_values.push_back(v);
    static const char *const texts[] = {"L2 table parity", "L3 table parity", "ACL TCAM parity",
                                        "next-hop ECC"};
    // Null for values without a text, which the caller has to turn into error_str_null.
    return v < 4 ? texts[v] : nullptr;
}
const char *fabric_text(unsigned v) {
    fake.to_str_values.push_back(v);
    return v == 0 ? "fabric link down" : nullptr;
}
// Marks entries that must not be chosen: no test expects its text.
const char *other_text(unsigned) { return "wrong entry"; }

// Packs the id from bit 20, the selector from bit 8 and the value into the low bits, so code(1, 2,
// 3) is 0x00100203. Nothing is masked: an id of 1024 would land on bit 30.
uint32_t code(uint32_t id, uint32_t selector, uint32_t value) {
    return id << 20 | selector << 8 | value;
}

class DevErrString : public ::testing::Test {
protected:
    // Clears the maps and both logs, so that tests can compare the logs whole.
    void SetUp() override { fake = FakeMaps(); }
};

TEST_F(DevErrString, NullTextIsExported) {
    EXPECT_STREQ(error_str_null, "NULL");
    // Four letters and the terminator. The size also requires a real array, since a pointer would
    // have the size of an address.
    EXPECT_EQ(sizeof error_str_null, 5u);
}

TEST_F(DevErrString, ErrorTypeTexts) {
    const dev_err_type_entry_t types[] = {
        {1, "Parity error"}, {2, nullptr}, {2, "second text of type 2"},
        {-5, "negative type"}, {0x7fffffff, "top type"}, {3, "beyond the count"},
    };
    fake.types = types;
    // One less than the array holds, so the entry for type 3 lies just past the end of the map.
    fake.type_count = 5;
    EXPECT_EQ(get_err_type_str(1), types[0].str);
    EXPECT_EQ(get_err_type_str(-5), types[3].str);
    EXPECT_EQ(get_err_type_str(0x7fffffff), types[4].str);
    // Misses: the first match has no text, no entry matches, the match lies
    // beyond the count, the type differs only in its high bits.
    EXPECT_EQ(get_err_type_str(2), error_str_null);
    EXPECT_EQ(get_err_type_str(4), error_str_null);
    EXPECT_EQ(get_err_type_str(3), error_str_null);
    EXPECT_EQ(get_err_type_str(static_cast<int32_t>(0x80000001u)), error_str_null);
}

TEST_F(DevErrString, ErrorTypeWithoutMap) {
    EXPECT_EQ(get_err_type_str(1), error_str_null);
    const dev_err_type_entry_t types[] = {{1, "Parity error"}};
    fake.types = types;
    fake.type_count = 0;
    EXPECT_EQ(get_err_type_str(1), error_str_null);
}

TEST_F(DevErrString, DeviceCodeFieldsChooseMapEntryAndValue) {
    const dev_err_enum_entry_t map2[] = {{0, other_text, 0}, {1, asic_text, 0}, {1, other_text, 0}};
    const dev_err_enum_entry_t map15[] = {{1023, fabric_text, 0}};
    fake.enums[2] = map2;
    fake.enum_counts[2] = 3;
    fake.enums[15] = map15;
    fake.enum_counts[15] = 1;

    EXPECT_STREQ(deverrcode_to_str(code(1, 2, 3)), "next-hop ECC");
    EXPECT_EQ(fake.selectors, std::vector<uint32_t>{2});
    EXPECT_EQ(fake.to_str_values, std::vector<unsigned>{3});

    // The value is all of bits 0 to 7, the top one too.
    for (uint32_t value : {0x80u, 0xffu}) {
        deverrcode_to_str(code(1, 2, value));
        EXPECT_EQ(fake.to_str_values.back(), value);
    }

    EXPECT_STREQ(deverrcode_to_str(code(1023, 15, 0)), "fabric link down");
    EXPECT_EQ(fake.selectors.back(), 15u);

    // Bits 12 to 19 and 30 to 31 take no part.
    for (uint32_t noise : {0x000ff000u, 0x00001000u, 0x00080000u, 0xc0000000u, 0x400ff000u}) {
        SCOPED_TRACE(noise);
        EXPECT_STREQ(deverrcode_to_str(code(1, 2, 1) | noise), "L3 table parity");
        EXPECT_EQ(fake.selectors.back(), 2u);
        EXPECT_EQ(fake.to_str_values.back(), 1u);
    }
}

TEST_F(DevErrString, EveryDeviceCodeMissIsTheNullTextItself) {
    // Id 1024 needs bit 30, which lies above the ten bits of the id field, so a code built from it
    // would read as id 0.
    const dev_err_enum_entry_t map0[] = {
        {1, asic_text, 0},
        {2, nullptr, 0},       // no text function
        {1024, other_text, 0}, // an id that no code can carry
        {5, other_text, 0},    // beyond the count
    };
    const dev_err_enum_entry_t map1[] = {{1, fabric_text, 0}};
    fake.enums[0] = map0;
    fake.enum_counts[0] = 3;
    fake.enums[1] = map1;
    fake.enum_counts[1] = 0;  // a map without entries

    const struct {
        const char *what;
        uint32_t code;
    } misses[] = {
        {"no map for the selector", code(1, 7, 0)},
        {"empty map", code(1, 1, 0)},
        {"no entry with the id", code(9, 0, 0)},
        {"entry without text function", code(2, 0, 0)},
        {"text function has no text", code(1, 0, 200)},
        {"id 1024 is id 0 in a code", code(0, 0, 0)},
        {"entry beyond the count", code(5, 0, 0)},
    };
    for (const auto &m : misses) {
        SCOPED_TRACE(m.what);
        // Compares addresses, not characters: another "NULL" string would fail.
        EXPECT_EQ(deverrcode_to_str(m.code), error_str_null);
    }
}

}  // namespace
