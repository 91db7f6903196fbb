// Primer packs and local sets: reading items by UL, writing items with static or dynamic tags.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mxfl/Labels.h"
#include "mxfl/Types.h"

namespace mxfl {

class Primer {
public:
    // Parses a primer pack value; throws MXFException when malformed.
    static Primer Parse(const uint8_t* value, uint64_t size);
    std::optional<UL> Lookup(uint16_t tag) const;
    void Add(uint16_t tag, const UL& ul) { tags_[tag] = ul; }
    std::vector<uint8_t> Serialize() const;
    size_t Size() const { return tags_.size(); }

private:
    std::map<uint16_t, UL> tags_;
};

// One local set as read: its key and the values of the items the layer knows.
class MetadataSet {
public:
    UL key;
    SetKind kind = SetKind::Unknown;
    UUID instanceUID;

    // Parses a set value; items the primer does not resolve, or that the layer does not know, are skipped.
    // Throws MXFException for an item running past the value.
    static MetadataSet Parse(const UL& key, const uint8_t* value, uint64_t size, const Primer& primer);

    bool Has(Item item) const { return items_.count(item) != 0; }
    // Typed getters; each answers `fallback` when the item is absent and throws MXFException when its
    // size does not fit the type.
    uint8_t U8(Item item, uint8_t fallback = 0) const;
    uint16_t U16(Item item, uint16_t fallback = 0) const;
    uint32_t U32(Item item, uint32_t fallback = 0) const;
    int32_t I32(Item item, int32_t fallback = 0) const {
        return static_cast<int32_t>(U32(item, static_cast<uint32_t>(fallback)));
    }
    int64_t I64(Item item, int64_t fallback = 0) const;
    Rational Ratio(Item item, Rational fallback = {}) const;
    UL Label(Item item) const;
    UMID Umid(Item item) const;
    UUID Ref(Item item) const { return Label(item); }
    std::string String(Item item) const;
    // Arrays and batches {count, element size, elements}; the count is checked against the value size.
    std::vector<UL> LabelBatch(Item item) const;
    std::vector<UUID> RefArray(Item item) const { return LabelBatch(item); }
    std::vector<int32_t> I32Array(Item item) const;
    const std::vector<uint8_t>* Raw(Item item) const;

private:
    std::map<Item, std::vector<uint8_t>> items_;
};

// Builds the value of one local set. Tags come from the item table; dynamic items get their tags from
// the writer's primer so one header uses one tag per item.
class SetWriter {
public:
    SetWriter(Primer& primer, std::map<Item, uint16_t>& dynamic_tags);
    void U8(Item item, uint8_t value);
    void U16(Item item, uint16_t value);
    void U32(Item item, uint32_t value);
    void I32(Item item, int32_t value) { U32(item, static_cast<uint32_t>(value)); }
    void I64(Item item, int64_t value);
    void Ratio(Item item, Rational value);
    void Label(Item item, const UL& value);
    void Ref(Item item, const UUID& value) { Label(item, value); }
    void Umid(Item item, const UMID& value);
    void String(Item item, const std::string& utf8);
    void Time(Item item, const Timestamp& value);
    void Version(Item item, const ProductVersion& value);
    void LabelBatch(Item item, const std::vector<UL>& values);
    void RefArray(Item item, const std::vector<UUID>& values) { LabelBatch(item, values); }
    void I32Array(Item item, const std::vector<int32_t>& values);
    void Raw(Item item, const std::vector<uint8_t>& value);
    const std::vector<uint8_t>& Bytes() const { return bytes_; }

private:
    uint16_t TagOf(Item item);
    Primer& primer_;
    std::map<Item, uint16_t>& dynamic_tags_;
    std::vector<uint8_t> bytes_;
};

}  // namespace mxfl
