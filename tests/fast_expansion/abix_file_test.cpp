// The "ABIX" index file: round trips, sizes, error messages, and files whose
// counts, offsets or ids do not describe an index.
#include <cstdio>
#include <fstream>
#include <algorithm>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "../core/file_limit.hpp"
#include "fe_fixtures.hpp"

using namespace velnor_core;
using namespace velnor_core::fe;
using namespace velnor_test;

namespace {

using Index = ABIndex<unsigned long>;

// Each test passes a different name, so tests of this file running side by side do not overwrite
// each other's files.
std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "abix_" + name + ".bin";
}

// Binary mode and the stream-buffer iterator keep every byte, white space included. A file that
// cannot be opened reads as an empty string.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file. The temporary stream is destroyed at the end of the statement, which
// flushes and closes it before a caller loads the path.
void write_all(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                                  static_cast<long>(bytes.size()));
}

template <class V>
void put(std::string& bytes, std::size_t offset, V value) {
    // Overwrites exactly sizeof(V) bytes, so the length and all later offsets stay put. The type
    // of the value sets the width, which is why callers spell it out: a bare 2 would write an int.
    bytes.replace(offset, sizeof(V), reinterpret_cast<const char*>(&value), sizeof(V));
}

// Compares all stored arrays, then the maps of b. The loaded index therefore goes second.
void expect_equal(const Index& a, const Index& b) {
    EXPECT_EQ(a.n_dets, b.n_dets);
    EXPECT_EQ(a.n_orb, b.n_orb);
    EXPECT_EQ(a.alpha_strings, b.alpha_strings);
    EXPECT_EQ(a.beta_strings, b.beta_strings);
    EXPECT_EQ(a.alpha_group_dets, b.alpha_group_dets);
    EXPECT_EQ(a.alpha_group_offsets, b.alpha_group_offsets);
    EXPECT_EQ(a.alpha_group_beta_ids, b.alpha_group_beta_ids);
    EXPECT_EQ(a.beta_group_dets, b.beta_group_dets);
    EXPECT_EQ(a.beta_group_offsets, b.beta_group_offsets);
    EXPECT_EQ(a.beta_group_alpha_ids, b.beta_group_alpha_ids);
    EXPECT_EQ(a.alpha_nbrs, b.alpha_nbrs);
    EXPECT_EQ(a.alpha_nbr_offsets, b.alpha_nbr_offsets);
    EXPECT_EQ(a.beta_nbrs, b.beta_nbrs);
    EXPECT_EQ(a.beta_nbr_offsets, b.beta_nbr_offsets);
    EXPECT_EQ(a.alpha_group_betas, b.alpha_group_betas);
    EXPECT_EQ(a.beta_group_alphas, b.beta_group_alphas);
    EXPECT_EQ(a.det_alpha_id, b.det_alpha_id);
    EXPECT_EQ(a.det_beta_id, b.det_beta_id);
    // The maps take no space in the file, so load has to rebuild them; each string must lead to
    // its position.
    for (std::size_t i = 0; i < b.alpha_strings.size(); ++i)
        EXPECT_EQ(b.alpha_map.at(a.alpha_strings[i]), i);
    for (std::size_t i = 0; i < b.beta_strings.size(); ++i)
        EXPECT_EQ(b.beta_map.at(a.beta_strings[i]), i);
}

// Byte offset of array k in a file (the counts from its header).
std::size_t array_offset(const std::string& bytes, int k) {
    // Bytes per element of the 16 arrays in file order. Cases that name an array by number use the
    // same order.
    static const std::size_t element[16] = {8, 8, 4, 8, 4, 4, 8, 4, 4, 8, 4, 8, 8, 8, 4, 4};
    // The header: 32 bytes, then 16 counts of 8 bytes up to byte 160, then the 64-byte tail up to
    // 224.
    std::size_t at = 224;
    // Adds up the arrays before k. With two alpha and two beta strings, array 2 starts at 224 + 2
    // * 8 + 2 * 8 = 256.
    for (int j = 0; j < k; ++j) {
        std::uint64_t count;
        bytes.copy(reinterpret_cast<char*>(&count), 8, 32 + 8 * j);
        at += count * element[j];
    }
    return at;
}

// The file as written before it carried a checksum: the reserved tail zero.
std::string without_checksum(std::string bytes) {
    // Same length in and out, so array offsets found in the original still hold. The argument is a
    // copy and the caller's bytes stay as they were.
    return bytes.replace(160, 64, std::string(64, '\0'));
}

// Asks for the exact text, not just the type. A load that succeeds is reported as a failure; an
// exception of another type leaves the function and fails the test.
void expect_load_error(const std::string& path, const std::string& message) {
    try {
        Index::load(path);
        ADD_FAILURE() << "no error for " << message;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

}  // namespace

TEST(FeAbixFile, RoundTripAndSizes) {
    const auto& sys = FeSystem<1>::get();
    const Index built = Prepared<unsigned long>::built(sys.subset, sys.n_orb);
    const std::string path = temp_path("round");
    built.save(path);
    // Per determinant: four group ids of 4 bytes, two partner strings of 8 and two own ids of 4,
    // which is 40. Per string: the string, a group offset and a neighbour offset, 24. Each of the
    // four offset arrays has one closing entry more, which gives the 32.
    const std::size_t expect_size = 224 + 40 * built.n_dets +
                                    24 * (built.n_alpha() + built.n_beta()) + 32 +
                                    4 * (built.alpha_nbrs.size() + built.beta_nbrs.size());
    EXPECT_EQ(read_all(path).size(), expect_size);
    expect_equal(built, Index::load(path));

    // Trailing bytes are ignored.
    write_all(path, read_all(path) + "tail");
    expect_equal(built, Index::load(path));

    // Default index: 224 bytes; built from nothing: four offset arrays [0].
    Index().save(path);
    // A default index has no offset entries at all, unlike one built from an empty list, whose
    // four arrays of one entry add 4 * 8 = 32 bytes.
    EXPECT_EQ(read_all(path).size(), 224u);
    expect_equal(Index(), Index::load(path));
    Index none;
    none.build({}, 4);
    none.save(path);
    EXPECT_EQ(read_all(path).size(), 256u);
    expect_equal(none, Index::load(path));
    std::remove(path.c_str());
}

TEST(FeAbixFile, ErrorsAndCorruptFiles) {
    const std::string path = temp_path("bad");
    Index small;
    // Three determinants over two alpha strings, with alpha ids 0, 1, 0, and two beta strings,
    // with ids 0, 0, 1.
    small.build({{0b011, 0b01}, {0b101, 0b01}, {0b011, 0b10}}, 3);
    small.save(path);
    const std::string good = read_all(path);
    const std::size_t arrays = 224;  // array 0 (alpha strings, 2 entries) starts here
    // alpha_group_offsets (array 3) start after 2 + 1 strings (u64) and 3 ids (u32).
    const std::size_t group_offsets = arrays + 8 * 3 + 4 * 3;

    struct Case {
        const char* name;
        std::function<std::string(std::string)> edit;
        std::string message;
    };
    // Every edit starts from the good bytes, so each case carries one defect. The huge count is
    // 2^60 - 1 entries of 4 bytes, a size that still fits in 64 bits but that no file can supply,
    // and it must end as a read error. The bad id replaces the last beta id by 9 where only 0 and
    // 1 exist. The last case says 2 determinants while the arrays describe 3.
    const std::vector<Case> cases = {
        {"magic", [](std::string b) { b[0] = 'X'; return b; },
         "ABIndex::load: invalid magic in " + path},
        {"version", [](std::string b) { put<std::uint32_t>(b, 4, 2); return b; },
         "ABIndex::load: unsupported version 2 in " + path},
        {"storage", [](std::string b) { put<std::uint32_t>(b, 24, 128); return b; },
         "ABIndex::load: StorageType mismatch: file has 128 bits, expected 64"},
        {"short header", [](std::string b) { return b.substr(0, 6); },
         "ABIndex::load: read error on " + path},
        {"cut arrays", [](std::string b) { return b.substr(0, b.size() - 3); },
         "ABIndex::load: read error on " + path},
        {"huge count", [](std::string b) { put<std::uint64_t>(b, 32 + 8 * 2, ~0UL >> 4); return b; },
         "ABIndex::load: read error on " + path},
        {"decreasing offset",
         [&](std::string b) { put<std::uint64_t>(b, group_offsets + 8, 3); return b; },
         "ABIndex::load: corrupt file " + path},
        {"bad id", [&](std::string b) { put<std::uint32_t>(b, b.size() - 4, 9); return b; },
         "ABIndex::load: corrupt file " + path},
        {"count against n_dets", [](std::string b) { put<std::uint64_t>(b, 8, 2); return b; },
         "ABIndex::load: corrupt file " + path},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_all(path, c.edit(good));
        expect_load_error(path, c.message);
    }
    std::remove(path.c_str());
    // The file was just removed, so the same path now gives the error for a file that cannot be
    // opened.
    expect_load_error(path, "ABIndex::load: cannot open " + path);
    // Saving into a directory that does not exist must raise too, not return quietly.
    EXPECT_THROW(small.save("/nonexistent-dir/x.abix"), std::runtime_error);
}

// A save that the file-size limit (a full disk) cuts short raises, naming the
// path, and leaves the previous file as it was.
TEST(FeAbixFile, SaveCutShortKeepsTheOldFile) {
    const std::string path = temp_path("cut");
    Index small;
    // This file takes 224 + 2 * 40 + 3 * 24 + 32 + 2 * 4 = 416 bytes, so the limit below is 516.
    // The test needs the larger index to take more than that.
    small.build({{0b011, 0b01}, {0b101, 0b01}}, 3);
    small.save(path);
    const std::string old_bytes = read_all(path);
    const auto& sys = FeSystem<1>::get();
    const Index large = Prepared<unsigned long>::built(sys.subset, sys.n_orb);
    // The 100 spare bytes let the write begin and then break off part-way.
    velnor_test::run_with_file_limit(old_bytes.size() + 100, [&] {
        try {
            large.save(path);
        } catch (const std::runtime_error& e) {
            // Only the expected text returns normally. A save that succeeds, or one that fails
            // with another message, reaches the throw below.
            if (std::string(e.what()) == "ABIndex::save: write error on " + path) return;
        }
        throw std::logic_error("no write error");
    });
    // The old file must survive byte for byte, so the failed save may not have written over it.
    EXPECT_EQ(read_all(path), old_bytes);
    expect_equal(small, Index::load(path));
    std::remove(path.c_str());
}

// Edits that keep every length, offset and id in range but make the index
// disagree with itself: a file without the checksum is refused by the
// recomputation of its derived arrays, a file with it by the checksum.
TEST(FeAbixFile, InconsistentIndexIsRefusedWithAndWithoutChecksum) {
    const std::string path = temp_path("inconsistent");
    Index small;
    small.build({{0b011, 0b01}, {0b101, 0b01}, {0b011, 0b10}}, 3);
    small.save(path);
    const std::string good = read_all(path);
    write_all(path, without_checksum(good));
    // The unedited file loads with a zero tail, which shows that the refusals below come from the
    // edits and not from the absent checksum.
    expect_equal(small, Index::load(path));

    // The array number counts as in array_offset, and entry counts elements, not bytes.
    struct Case {
        const char* name;
        int array;
        std::size_t entry;
        std::uint64_t value;  // u32 arrays take the low half
    };
    // Each value is one that a valid index could hold somewhere. The partner ids {0, 1, 0} become
    // {1, 1, 0}: both beta ids exist, but determinant 0 has beta id 0. Likewise the alpha ids {0,
    // 1, 0} become {0, 1, 1}, which contradicts the groups. Range checks alone would accept these.
    const Case cases[] = {
        {"group order", 2, 0, 2},         // alpha group 0 lists det 2 before det 0
        {"partner id", 4, 0, 1},          // a partner's beta id
        {"neighbour", 8, 0, 0},           // a string its own neighbour
        {"partner string", 12, 0, 0b10},  // a partner's beta string
        {"determinant id", 14, 2, 1},     // det 2 in the other alpha group
        {"repeated string", 0, 1, 0b011},
    };
    // The arrays with 8-byte elements. The list must agree with the element sizes in array_offset,
    // or an edit would land on the wrong entry.
    const std::size_t u64_arrays[] = {0, 1, 3, 6, 9, 11, 12, 13};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool wide = std::find(std::begin(u64_arrays), std::end(u64_arrays),
                                    static_cast<std::size_t>(c.array)) != std::end(u64_arrays);
        std::string edited = good;
        const std::size_t at = array_offset(good, c.array) + c.entry * (wide ? 8 : 4);
        if (wide)
            put<std::uint64_t>(edited, at, c.value);
        else
            put<std::uint32_t>(edited, at, static_cast<std::uint32_t>(c.value));
        // An edit that wrote the value already there would test nothing, so the bytes must really
        // differ.
        ASSERT_NE(edited, good);
        // The first variant keeps the checksum of the good file, which no longer fits the edited
        // bytes. Both variants must give the same message.
        for (const std::string& bytes : {edited, without_checksum(edited)}) {
            write_all(path, bytes);
            expect_load_error(path, "ABIndex::load: corrupt file " + path);
        }
    }
    std::remove(path.c_str());
}
