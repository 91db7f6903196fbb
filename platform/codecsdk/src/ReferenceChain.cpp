#include "ReferenceChain.h"

namespace codecsdk {
namespace {

// Frames older than this behind the newest are no longer asked about.
constexpr int64_t kMemory = 256;

}  // namespace

void ReferenceChain::Reset() {
    m_units.clear();
    m_newest = kNone;
    m_older = kNone;
    m_link = GroupLink::Open;
    m_firstLost = kNone;
}

void ReferenceChain::Note(int64_t index, PictureKind kind, GroupLink link) {
    Unit unit;
    unit.kind = kind;
    if (kind == PictureKind::Unknown) {
        unit.damaged = true;
        if (m_firstLost == kNone) {
            m_firstLost = index;
        }
    } else {
        if (m_firstLost != kNone) {
            ResolveLost(index - 1, kind, index);
        }
        SetReferences(unit, index);
        if (kind == PictureKind::Key || kind == PictureKind::Reference) {
            m_older = m_newest;
            m_newest = index;
            m_link = kind == PictureKind::Key ? link : GroupLink::Open;
        }
    }
    m_units[index] = unit;
    Forget(index - kMemory);
}

bool ReferenceChain::ShownBefore(int64_t earlier, int64_t later) const {
    const int64_t first = m_placeOf(earlier);
    const int64_t second = m_placeOf(later);
    return first >= 0 && second >= 0 && first < second;
}

bool ReferenceChain::IsReadReference(int64_t index) const {
    const auto unit = m_units.find(index);
    return unit != m_units.end() && unit->second.kind != PictureKind::Unknown;
}

void ReferenceChain::ResolveLost(int64_t lastLost, PictureKind kind, int64_t index) {
    m_firstLost = kNone;
    bool inNewestRun = false;
    if (IsReadReference(m_newest)) {
        if (kind == PictureKind::NonReference) {
            // Shown before the newest reference: coded in its run, as the lost frames before it.
            inNewestRun = ShownBefore(index, m_newest);
        } else if (IsReadReference(m_older)) {
            // The next reference: the lost frames were the newest reference's run when the frames
            // coded since it fill the frames shown between it and the reference before.
            const int64_t newest = m_placeOf(m_newest);
            const int64_t older = m_placeOf(m_older);
            inNewestRun = newest >= 0 && older >= 0 && newest - older - 1 == index - m_newest - 1;
        }
    }
    if (inNewestRun) {
        return;
    }
    // What follows was predicted from a lost reference.
    m_older = m_newest;
    m_newest = lastLost;
    m_link = GroupLink::Open;
}

void ReferenceChain::SetReferences(Unit& unit, int64_t index) {
    switch (unit.kind) {
        case PictureKind::Reference:
            unit.references[0] = m_newest;
            break;
        case PictureKind::NonReference: {
            const bool leadsTheKey = m_link != GroupLink::Open && ShownBefore(index, m_newest);
            // Pictures shown before a key of a closed group refer to that key alone; those before a key
            // whose link was broken by an edit refer to a picture that is no longer there, whatever the
            // decoder holds in its place.
            if (!leadsTheKey) {
                unit.references[0] = m_older;
            } else if (m_link == GroupLink::Broken) {
                unit.damaged = true;
            }
            unit.references[1] = m_newest;
            break;
        }
        default:
            break;
    }
    for (const int64_t reference : unit.references) {
        unit.inheritsDamage = unit.inheritsDamage || (reference != kNone && !Whole(reference));
    }
}

void ReferenceChain::MarkDamaged(int64_t index) {
    const auto unit = m_units.find(index);
    if (unit != m_units.end()) {
        unit->second.damaged = true;
    }
}

bool ReferenceChain::Whole(int64_t index) const {
    const auto unit = m_units.find(index);
    if (unit == m_units.end()) {
        return true;
    }
    if (unit->second.damaged || unit->second.inheritsDamage) {
        return false;
    }
    // A reference found damaged after this picture was noted (a concealed picture comes
    // out of the decoder after the pictures predicted from it went in).
    for (const int64_t reference : unit->second.references) {
        if (reference != kNone && reference < index && !Whole(reference)) {
            return false;
        }
    }
    return true;
}

void ReferenceChain::Forget(int64_t before) {
    m_units.erase(m_units.begin(), m_units.lower_bound(before));
}

}  // namespace codecsdk
