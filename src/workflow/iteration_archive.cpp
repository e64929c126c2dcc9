/*
 * Builds NPY array images in memory and writes them, or any other byte buffers, as members of an
 * uncompressed ZIP file. write_zip_archive emits each member behind its local header, remembers
 * its checksum, size and offset, and then writes the central directory and the end records from
 * those notes. ZIP64 fields appear only where a size, offset or count reaches its limit. Any
 * failure while writing closes and removes the partial file before the exception continues.
 */
#include "workflow/iteration_archive.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>

#include "core/file_errors.hpp"

namespace velnor_core {

namespace {

// Each entry is the CRC-32 remainder of one byte, lowest bit first. For i = 128, seven shifts
// bring the set bit to position 0 and the eighth step yields 0xEDB88320.
std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

// Little-endian record builder.
class Record {
public:
    Record& u16(std::uint32_t v) { return put(v, 2); }
    Record& u32(std::uint64_t v) { return put(v, 4); }
    Record& u64(std::uint64_t v) { return put(v, 8); }
    Record& text(const std::string& s) {
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        return *this;
    }
    const ByteBuffer& bytes() const { return bytes_; }

private:
    // Keeps only the low n bytes, least significant first, whatever the host's byte order: 0x1234
    // as two bytes becomes 34 12. Larger values are cut silently, so callers put a marker in their
    // place.
    Record& put(std::uint64_t v, int n) {
        for (int b = 0; b < n; ++b) bytes_.push_back(static_cast<unsigned char>(v >> (8 * b)));
        return *this;
    }
    ByteBuffer bytes_;
};

// Both constants are the all-ones value of their field, which in a ZIP record means that the real
// number stands in the ZIP64 data.
constexpr std::uint32_t kMax16 = 0xFFFF;
constexpr std::uint32_t kMarker32 = 0xFFFFFFFFu;

// Writes counted bytes; throws on a stream failure.
class ArchiveStream {
public:
    // Keeps references only, so the stream and the path must outlive it. Positions count from 0 at
    // construction, so they are file offsets only if out stands at the start of the file.
    ArchiveStream(std::ofstream& out, const std::string& path) : out_(out), path_(path) {}
    void write(const unsigned char* data, std::uint64_t size) {
        // Large members go out in pieces that fit std::streamsize comfortably.
        constexpr std::uint64_t kPiece = std::uint64_t{1} << 30;
        while (size > 0) {
            const std::uint64_t n = size < kPiece ? size : kPiece;
            out_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
            if (!out_) throw std::runtime_error("Failed to write file: " + path_);
            data += n;
            size -= n;
            position_ += n;
        }
    }
    void write(const ByteBuffer& b) { write(b.data(), b.size()); }
    std::uint64_t position() const { return position_; }

private:
    std::ofstream& out_;
    const std::string& path_;
    std::uint64_t position_ = 0;
};

struct CentralEntry {
    // Points into the caller's member list, which has to stay unchanged until the central
    // directory is written.
    const std::string* name;
    std::uint32_t crc;
    std::uint64_t size;
    std::uint64_t offset;
};

}  // namespace

// The inversions at entry and exit cancel between calls, so passing one call's result as crc
// continues the sum over the next piece. Empty data returns crc unchanged.
std::uint32_t zip_crc32(const unsigned char* data, std::size_t size, std::uint32_t crc) {
    static const std::array<std::uint32_t, 256> table = make_crc_table();
    std::uint32_t c = ~crc;
    for (std::size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFFu] ^ (c >> 8);
    return ~c;
}

ByteBuffer npy_header(const std::string& descr, const std::vector<std::uint64_t>& shape) {
    std::string dict = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) dict += ", ";
        dict += std::to_string(shape[i]);
    }
    // A Python tuple of one element needs the trailing comma: (3,) rather than (3).
    if (shape.size() == 1) dict += ",";
    dict += "), }";
    // The 11 counts 8 magic and version bytes, 2 length bytes and the newline, so the data start
    // on a multiple of 64. For '<f8' and shape (3,) the text has 57 characters, 60 spaces are
    // added, and the header totals 128 bytes.
    std::size_t spaces = 64 - (dict.size() + 11) % 64;
    if (spaces == 64) spaces = 0;
    dict.append(spaces, ' ');
    dict += '\n';
    // Format version 1.0 stores this length in two bytes.
    if (dict.size() > kMax16) throw std::length_error("NPY header text too long");
    static const unsigned char magic[] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0};
    ByteBuffer out(magic, magic + sizeof magic);
    out.push_back(static_cast<unsigned char>(dict.size() & 0xFF));
    out.push_back(static_cast<unsigned char>(dict.size() >> 8));
    out.insert(out.end(), dict.begin(), dict.end());
    return out;
}

// The shape is written as given, so its product has to equal the number of values.
ByteBuffer npy_bytes_f64(const std::vector<double>& values, const std::vector<std::uint64_t>& shape) {
    ByteBuffer out = npy_header("<f8", shape);
    const std::size_t header = out.size();
    out.resize(header + values.size() * 8);
    unsigned char* p = out.data() + header;
    for (double v : values) {
        std::uint64_t w;
        // Copies the bit pattern into an integer, whose shifts then give little-endian bytes on
        // any host.
        std::memcpy(&w, &v, 8);
        for (int b = 0; b < 8; ++b) *p++ = static_cast<unsigned char>(w >> (8 * b));
    }
    return out;
}

std::ofstream open_archive(const std::string& path) {
    // Cleared so that an earlier, unrelated error is not reported as the cause of a failed open.
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!out.is_open()) throw FileOpenError("Failed to open file for writing: " + path, errno);
    return out;
}

// Runs while another exception is being handled, hence the error_code overloads, which report
// failures without throwing. Only regular files are removed, so a device given as the path
// survives.
void discard_failed_archive(std::ofstream& out, const std::string& path) {
    if (out.is_open()) out.close();
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) std::filesystem::remove(path, ec);
}

// zip64_limit must not exceed 0xFFFFFFFF, because anything below it is written directly into a
// 32-bit field.
void write_zip_archive(std::ofstream& out, const std::string& path,
                       const std::vector<ZipMember>& members, std::uint64_t zip64_limit) {
    try {
        ArchiveStream stream(out, path);
        std::vector<CentralEntry> entries;
        std::map<const ByteBuffer*, std::uint32_t> crcs;  // shared buffers are summed once
        for (const ZipMember& m : members) {
            auto it = crcs.find(m.bytes);
            if (it == crcs.end())
                it = crcs.emplace(m.bytes, zip_crc32(m.bytes->data(), m.bytes->size())).first;
            // The position is taken before the local header goes out, since the directory must
            // point at that header and not at the data.
            const CentralEntry e{&m.name, it->second, m.bytes->size(), stream.position()};
            const bool big = e.size >= zip64_limit;
            Record local;
            local.u32(0x04034b50).u16(big ? 45 : 20).u16(0).u16(0).u16(0).u16(0).u32(e.crc);
            // Members are stored uncompressed, so the compressed and the original size are the
            // same number.
            local.u32(big ? kMarker32 : e.size).u32(big ? kMarker32 : e.size);
            // The extra field takes 20 bytes: a 2-byte tag, a 2-byte length and two 8-byte sizes.
            local.u16(m.name.size()).u16(big ? 20 : 0).text(m.name);
            if (big) local.u16(0x0001).u16(16).u64(e.size).u64(e.size);
            stream.write(local.bytes());
            stream.write(*m.bytes);
            entries.push_back(e);
        }

        const std::uint64_t cd_offset = stream.position();
        for (const CentralEntry& e : entries) {
            const bool big_size = e.size >= zip64_limit;
            const bool big_offset = e.offset >= zip64_limit;
            Record extra;
            // Holds only the values whose 32-bit fields carry the marker, sizes before offset. A
            // large offset alone gives 8 bytes, and 12 with the tag and length.
            if (big_size) extra.u64(e.size).u64(e.size);
            if (big_offset) extra.u64(e.offset);
            const bool zip64 = big_size || big_offset;
            Record central;
            central.u32(0x02014b50).u16(zip64 ? 45 : 20).u16(zip64 ? 45 : 20).u16(0).u16(0);
            central.u16(0).u16(0).u32(e.crc);
            central.u32(big_size ? kMarker32 : e.size).u32(big_size ? kMarker32 : e.size);
            central.u16(e.name->size()).u16(zip64 ? extra.bytes().size() + 4 : 0);
            central.u16(0).u16(0).u16(0).u32(0);
            central.u32(big_offset ? kMarker32 : e.offset).text(*e.name);
            if (zip64) central.u16(0x0001).u16(extra.bytes().size());
            stream.write(central.bytes());
            if (zip64) stream.write(extra.bytes());
        }
        const std::uint64_t cd_size = stream.position() - cd_offset;
        const std::uint64_t count = entries.size();

        const bool zip64_end = count >= kMax16 || cd_size >= zip64_limit || cd_offset >= zip64_limit;
        if (zip64_end) {
            const std::uint64_t end64_offset = stream.position();
            Record end64;
            // The 44 is the record's 56 bytes without its signature and this size field.
            end64.u32(0x06064b50).u64(44).u16(45).u16(45).u32(0).u32(0);
            end64.u64(count).u64(count).u64(cd_size).u64(cd_offset);
            // The locator gives readers the position of the ZIP64 end record, so the offset was
            // saved before writing.
            end64.u32(0x07064b50).u32(0).u64(end64_offset).u32(1);
            stream.write(end64.bytes());
        }
        Record end;
        end.u32(0x06054b50).u16(0).u16(0);
        end.u16(count >= kMax16 ? kMax16 : count).u16(count >= kMax16 ? kMax16 : count);
        end.u32(zip64_end ? kMarker32 : cd_size).u32(zip64_end ? kMarker32 : cd_offset).u16(0);
        stream.write(end.bytes());

        // Buffered data may reach the disk only on closing, so a late write error shows up here.
        out.close();
        if (out.fail()) throw std::runtime_error("Failed to write file: " + path);
    } catch (...) {
        discard_failed_archive(out, path);
        throw;
    }
}

}  // namespace velnor_core
