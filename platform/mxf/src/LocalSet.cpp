/*
 * Converts MXF local sets between bytes and typed values. When reading, the primer comes first,
 * because MetadataSet::Parse needs it to turn 2-byte tags into items; values are kept raw, and the
 * typed getters check and decode them on request. When writing, the typed SetWriter methods build
 * big-endian bytes and pass them to Raw, which appends tag, length and value. TagOf registers the
 * tags used with the primer, so a primer is complete only after the sets that rely on it have been
 * written.
 */
#include "mxfl/LocalSet.h"

#include <algorithm>

#include "com/Utf8.h"
#include "mxfl/Bytes.h"
#include "mxfl/Exceptions.h"

namespace mxfl {
namespace {
// Tags have 16 bits, so there cannot be more than 65536 different ones.
constexpr uint32_t kMaxPrimerEntries = 65536;
constexpr uint32_t kMaxArrayElements = 1 << 20;

// Checks a minimum only: a longer value passes, and the getters ignore its extra bytes.
void Fit(const std::vector<uint8_t>& value, size_t size, Item item) {
    if (value.size() < size) {
        throw MXFException("item " + ItemDefinition(item).ul.ToString() + " has " +
                           std::to_string(value.size()) + " bytes, expected " + std::to_string(size));
    }
}

// UTF-16 (big-endian) to UTF-8, stopping at a NUL; unpaired surrogates become U+FFFD.
std::string Utf16BEToUtf8(const uint8_t* data, size_t size) {
    std::string text;
    auto put = [&text](uint32_t cp) { com::AppendUtf8(text, cp); };
    for (size_t i = 0; i + 1 < size; i += 2) {
        uint32_t unit = GetU16(data + i);
        if (unit == 0)
            break;
        if (unit >= 0xd800 && unit < 0xdc00 && i + 3 < size) {
            const uint32_t low = GetU16(data + i + 2);
            if (low >= 0xdc00 && low < 0xe000) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of 2
                // takes the low half along with the high one.
                put(0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
                i += 2;
                continue;
            }
        }
        // Only the lone surrogate is replaced. The unit after it is looked at on its own in the
        // next round, so no valid character is lost.
        put(unit >= 0xd800 && unit < 0xe000 ? 0xfffd : unit);
    }
    return text;
}

// A broken UTF-8 sequence becomes U+FFFD once for its longest valid start, never a code point
// built from bytes that do not belong to it.
std::vector<uint8_t> Utf8ToUtf16BE(const std::string& text) {
    std::vector<uint8_t> out;
    // A UTF-8 byte yields at most one UTF-16 unit, and 2 bytes are added for the closing NUL.
    out.reserve(text.size() * 2 + 2);
    auto unit = [&out](uint32_t u) {
        out.push_back(static_cast<uint8_t>(u >> 8));
        out.push_back(static_cast<uint8_t>(u));
    };
    for (size_t i = 0; i < text.size();) {
        // The loop header does not advance i, so progress depends on DecodeUtf8 moving it past
        // what it read.
        uint32_t cp = com::DecodeUtf8(text, i);
        if (cp >= 0x10000) {
            // 0x1F600 becomes 0xF600, whose upper bits 0x3D and lower ten bits 0x200 give D83D
            // DE00.
            cp -= 0x10000;
            unit(0xd800 + (cp >> 10));
            unit(0xdc00 + (cp & 0x3ff));
        } else {
            unit(cp);
        }
    }
    unit(0);
    return out;
}

}  // namespace

Primer Primer::Parse(const uint8_t* value, uint64_t size) {
    if (size < 8)
        throw MXFException("primer pack too short");
    const uint32_t count = GetU32(value);
    const uint32_t element_size = GetU32(value + 4);
    // An entry is a 2-byte tag and a 16-byte label, 18 bytes in all. The size was checked to be at
    // least 8 above, so the subtraction cannot wrap. If a tag comes twice, the later entry wins.
    if (element_size != 18 || count > kMaxPrimerEntries || uint64_t{count} * 18 > size - 8) {
        throw MXFException("invalid primer pack batch");
    }
    Primer primer;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = value + 8 + i * 18;
        UL ul;
        std::copy(entry + 2, entry + 18, ul.b.begin());
        primer.tags_[GetU16(entry)] = ul;
    }
    return primer;
}

std::optional<UL> Primer::Lookup(uint16_t tag) const {
    auto found = tags_.find(tag);
    if (found == tags_.end())
        return std::nullopt;
    return found->second;
}

std::vector<uint8_t> Primer::Serialize() const {
    ByteWriter out;
    out.U32(static_cast<uint32_t>(tags_.size()));
    out.U32(18);
    for (const auto& [tag, ul] : tags_) {
        out.U16(tag);
        out.Raw(ul.b.data(), 16);
    }
    return out.Bytes();
}

// Items whose tag is not in the primer, or whose label has no known item, are skipped without an
// error. Value lengths are not checked against the item's type here, so a malformed value throws
// only when its getter is called.
MetadataSet MetadataSet::Parse(const UL& key, const uint8_t* value, uint64_t size, const Primer& primer) {
    MetadataSet set;
    set.key = key;
    set.kind = SetKindOfKey(key);
    uint64_t offset = 0;
    while (offset + 4 <= size) {
        const uint16_t tag = GetU16(value + offset);
        const uint16_t length = GetU16(value + offset + 2);
        offset += 4;
        if (length > size - offset)
            throw MXFException("local set item runs past its set");
        std::optional<Item> item;
        if (auto ul = primer.Lookup(tag))
            item = ItemOfUL(*ul);
        // assign replaces earlier content, so a repeated item keeps its last value.
        if (item)
            set.items_[*item].assign(value + offset, value + offset + length);
        offset += length;
    }
    if (const auto* uid = set.Raw(Item::InstanceUID)) {
        // With another length, instanceUID keeps its default, while the raw bytes stay available
        // through Raw.
        if (uid->size() == 16)
            std::copy(uid->begin(), uid->end(), set.instanceUID.b.begin());
    }
    return set;
}

// Null means the item is absent, which lets the getters tell that apart from an empty value. The
// pointer leads into items_.
const std::vector<uint8_t>* MetadataSet::Raw(Item item) const {
    auto found = items_.find(item);
    return found == items_.end() ? nullptr : &found->second;
}

uint8_t MetadataSet::U8(Item item, uint8_t fallback) const {
    const auto* value = Raw(item);
    if (!value)
        return fallback;
    Fit(*value, 1, item);
    return (*value)[0];
}
uint16_t MetadataSet::U16(Item item, uint16_t fallback) const {
    const auto* value = Raw(item);
    if (!value)
        return fallback;
    Fit(*value, 2, item);
    return GetU16(value->data());
}
uint32_t MetadataSet::U32(Item item, uint32_t fallback) const {
    const auto* value = Raw(item);
    if (!value)
        return fallback;
    // Some writers store small numbers in fewer bytes than the register asks.
    if (value->size() == 1)
        return (*value)[0];
    if (value->size() == 2)
        return GetU16(value->data());
    Fit(*value, 4, item);
    return GetU32(value->data());
}
int64_t MetadataSet::I64(Item item, int64_t fallback) const {
    const auto* value = Raw(item);
    if (!value)
        return fallback;
    // A 4-byte value is read as signed, so FF FF FF FF widens to -1 and not to 4294967295.
    if (value->size() == 4)
        return GetI32(value->data());
    Fit(*value, 8, item);
    return GetI64(value->data());
}
Rational MetadataSet::Ratio(Item item, Rational fallback) const {
    const auto* value = Raw(item);
    if (!value)
        return fallback;
    Fit(*value, 8, item);
    return Rational{GetI32(value->data()), GetI32(value->data() + 4)};
}
UL MetadataSet::Label(Item item) const {
    UL ul;
    const auto* value = Raw(item);
    if (!value)
        return ul;
    Fit(*value, 16, item);
    std::copy(value->begin(), value->begin() + 16, ul.b.begin());
    return ul;
}
UMID MetadataSet::Umid(Item item) const {
    UMID umid;
    const auto* value = Raw(item);
    if (!value)
        return umid;
    Fit(*value, 32, item);
    std::copy(value->begin(), value->begin() + 32, umid.b.begin());
    return umid;
}
std::string MetadataSet::String(Item item) const {
    const auto* value = Raw(item);
    if (!value)
        return {};
    return Utf16BEToUtf8(value->data(), value->size());
}
std::vector<UL> MetadataSet::LabelBatch(Item item) const {
    std::vector<UL> labels;
    const auto* value = Raw(item);
    if (!value || value->size() < 8)
        return labels;
    const uint32_t count = GetU32(value->data());
    const uint32_t element_size = GetU32(value->data() + 4);
    // An empty batch is accepted before the element size is looked at, so whatever size it states
    // does no harm.
    if (count == 0)
        return labels;
    if (element_size != 16 || count > kMaxArrayElements || uint64_t{count} * 16 > value->size() - 8) {
        throw MXFException("invalid reference batch in item " + ItemDefinition(item).ul.ToString());
    }
    labels.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        std::copy(value->begin() + 8 + i * 16, value->begin() + 24 + i * 16, labels[i].b.begin());
    }
    return labels;
}
std::vector<int32_t> MetadataSet::I32Array(Item item) const {
    std::vector<int32_t> numbers;
    const auto* value = Raw(item);
    if (!value || value->size() < 8)
        return numbers;
    const uint32_t count = GetU32(value->data());
    const uint32_t element_size = GetU32(value->data() + 4);
    // As in LabelBatch, a count of 0 returns before the element size is checked.
    if (count == 0)
        return numbers;
    if (element_size != 4 || count > kMaxArrayElements || uint64_t{count} * 4 > value->size() - 8) {
        throw MXFException("invalid integer array in item " + ItemDefinition(item).ul.ToString());
    }
    for (uint32_t i = 0; i < count; ++i)
        numbers.push_back(GetI32(value->data() + 8 + i * 4));
    return numbers;
}

SetWriter::SetWriter(Primer& primer, std::map<Item, uint16_t>& dynamic_tags)
    : primer_(primer), dynamic_tags_(dynamic_tags) {}

uint16_t SetWriter::TagOf(Item item) {
    const ItemDef& def = ItemDefinition(item);
    uint16_t tag = def.static_tag;
    if (tag == 0) {
        auto found = dynamic_tags_.find(item);
        if (found == dynamic_tags_.end()) {
            // The map's size serves as the next free number, so the third dynamic item gets
            // 0x8002. Entries must not be removed from the map, or a tag already in use would be
            // handed out again.
            tag = static_cast<uint16_t>(0x8000 + dynamic_tags_.size());
            dynamic_tags_[item] = tag;
        } else {
            tag = found->second;
        }
    }
    primer_.Add(tag, def.ul);
    return tag;
}

void SetWriter::Raw(Item item, const std::vector<uint8_t>& value) {
    // The length field has 16 bits. Methods that build larger values rely on this check and have
    // none of their own.
    if (value.size() > 0xffff)
        throw MXFException("local set item too large");
    uint8_t header[4];
    PutU16(header, TagOf(item));
    PutU16(header + 2, static_cast<uint16_t>(value.size()));
    bytes_.insert(bytes_.end(), header, header + 4);
    bytes_.insert(bytes_.end(), value.begin(), value.end());
}
void SetWriter::U8(Item item, uint8_t value) {
    // The braces make a one-byte vector that holds the value.
    Raw(item, {value});
}
void SetWriter::U16(Item item, uint16_t value) {
    ByteWriter out;
    out.U16(value);
    Raw(item, out.Bytes());
}
void SetWriter::U32(Item item, uint32_t value) {
    ByteWriter out;
    out.U32(value);
    Raw(item, out.Bytes());
}
void SetWriter::I64(Item item, int64_t value) {
    ByteWriter out;
    out.U64(static_cast<uint64_t>(value));
    Raw(item, out.Bytes());
}
void SetWriter::Ratio(Item item, Rational value) {
    ByteWriter out;
    out.U32(static_cast<uint32_t>(value.numerator));
    out.U32(static_cast<uint32_t>(value.denominator));
    Raw(item, out.Bytes());
}
void SetWriter::Label(Item item, const UL& value) {
    Raw(item, std::vector<uint8_t>(value.b.begin(), value.b.end()));
}
void SetWriter::Umid(Item item, const UMID& value) {
    Raw(item, std::vector<uint8_t>(value.b.begin(), value.b.end()));
}
void SetWriter::String(Item item, const std::string& utf8) {
    // The closing NUL counts towards the limit in Raw: 32766 UTF-16 units plus the NUL take 65534
    // bytes, and one unit more throws.
    Raw(item, Utf8ToUtf16BE(utf8));
}
// Packs the time into 8 bytes: 2 for the year and one for each of the other six fields.
void SetWriter::Time(Item item, const Timestamp& value) {
    ByteWriter out;
    out.U16(static_cast<uint16_t>(value.year));
    out.U8(value.month);
    out.U8(value.day);
    out.U8(value.hour);
    out.U8(value.min);
    out.U8(value.sec);
    out.U8(value.qmsec);
    Raw(item, out.Bytes());
}
// Five 16-bit numbers, 10 bytes in all, in the order major, minor, patch, build, release.
void SetWriter::Version(Item item, const ProductVersion& value) {
    ByteWriter out;
    out.U16(value.major);
    out.U16(value.minor);
    out.U16(value.patch);
    out.U16(value.build);
    out.U16(value.release);
    Raw(item, out.Bytes());
}
// Writes the layout that MetadataSet::LabelBatch reads: count, element size, then the labels. At
// most 4095 fit, as 8 + 16 * 4095 = 65528.
void SetWriter::LabelBatch(Item item, const std::vector<UL>& values) {
    ByteWriter out;
    out.U32(static_cast<uint32_t>(values.size()));
    out.U32(16);
    for (const UL& value : values)
        out.Raw(value.b.data(), 16);
    Raw(item, out.Bytes());
}
// Same layout with 4-byte elements. The limit is 16381 numbers, which take 8 + 4 * 16381 = 65532
// bytes.
void SetWriter::I32Array(Item item, const std::vector<int32_t>& values) {
    ByteWriter out;
    out.U32(static_cast<uint32_t>(values.size()));
    out.U32(4);
    for (int32_t value : values)
        out.U32(static_cast<uint32_t>(value));
    Raw(item, out.Bytes());
}

}  // namespace mxfl
