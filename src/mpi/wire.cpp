#include "mpi/wire.hpp"

#include <limits>

namespace {

constexpr char requestKind = 'Q';
constexpr char listingKind = 'L';
constexpr char outOfMemoryKind[] = "M";

enum : std::uint32_t {
    isStartFlag = 1,
    byPathFlag = 2,
    throughLinksFlag = 4,
    openedFlag = 8,
    shortageFlag = 16,
    givenUpFlag = 32,
};
// Both messages draw on one set of bits; a bit outside a message's own mask makes its decoder
// refuse it.
constexpr std::uint32_t requestFlags = isStartFlag | byPathFlag | throughLinksFlag;
constexpr std::uint32_t listingFlags = throughLinksFlag | openedFlag | shortageFlag | givenUpFlag;
// offset, length, type, last, statError, openError, identity.
constexpr std::size_t entryBytes = 4 + 2 + 1 + 1 + 2 + 2 + 4;
// Has to equal what encodeListing puts for one identity, 17 bytes, as entryBytes equals the 16 of
// an entry: decodeListing bounds its counts with both.
constexpr std::size_t identityBytes = 8 + 8 + 1;

// Writes the lowest byte first whatever the host's own order: 0x1234 in two bytes goes out as 34
// 12. Bits above the width are dropped, so the width must fit the value.
void put(std::string& out, std::uint64_t value, int bytes) {
    for (int k = 0; k < bytes; ++k) out += static_cast<char>((value >> (8 * k)) & 0xFF);
}

void putText(std::string& out, std::string_view text) {
    put(out, text.size(), 8);
    out.append(text);
}

// A cursor that takes fields off the front of rest_ and returns false rather than read past the
// end. It only views the bytes, so their buffer must outlive it.
class Reader {
public:
    explicit Reader(std::string_view bytes) : rest_(bytes) {}

    bool get(std::uint64_t& value, int bytes) {
        if (rest_.size() < static_cast<std::size_t>(bytes)) return false;
        value = 0;
        for (int k = 0; k < bytes; ++k) {
            // The unsigned char keeps a byte of 0x80 or more positive where char is signed.
            value |= std::uint64_t{static_cast<unsigned char>(rest_[k])} << (8 * k);
        }
        rest_.remove_prefix(static_cast<std::size_t>(bytes));
        return true;
    }
    // The width is the size of T, so the types of the fields read this way must match the widths
    // the encoder writes.
    template <typename T>
    bool get(T& value) {
        std::uint64_t raw;
        if (!get(raw, sizeof(T))) return false;
        value = static_cast<T>(raw);
        return true;
    }
    bool getText(std::string& text) {
        std::uint64_t size;
        // Compared with what is left before the copy, so a length larger than the message
        // allocates nothing.
        if (!get(size, 8) || size > rest_.size()) return false;
        text.assign(rest_.substr(0, size));
        rest_.remove_prefix(size);
        return true;
    }
    // Whether `count` items of `bytes` each can still follow.
    bool holds(std::uint64_t count, std::size_t bytes) const {
        // Divides because count * bytes could overflow. With 100 bytes left and 16 for each item,
        // a count of 6 passes and 7 does not.
        return count <= rest_.size() / bytes;
    }
    bool done() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

// A name must be followed by a NUL inside `names`. In "a\0bc\0", five bytes long, offset 2 and
// length 2 give end 4, which holds the NUL; length 3 gives end 5 and is refused. A slash is
// refused because an entry's name is a single path component.
bool validName(const std::string& names, const ListedEntry& entry) {
    const std::size_t end = std::size_t{entry.offset} + entry.length;
    if (entry.length == 0 || end >= names.size() || names[end] != '\0') return false;
    const std::string_view name = std::string_view(names).substr(entry.offset, entry.length);
    return name.find('\0') == std::string_view::npos && name.find('/') == std::string_view::npos;
}

}  // namespace

ListRequest RequestMessage::request() const {
    ListRequest request{.path = path,
                        .joinBase = joinBase,
                        .isStart = isStart,
                        .byPath = byPath,
                        .self = self,
                        .throughLinks = throughLinks};
    return request;
}

std::string encodeRequest(const ListRequest& request, const ShowRule& rule) {
    std::string out;
    out.reserve(64 + request.path.size() + request.joinBase.size());
    out += requestKind;
    put(out,
        (request.isStart ? std::uint32_t{isStartFlag} : 0) |
            (request.byPath ? std::uint32_t{byPathFlag} : 0) |
            (request.throughLinks ? std::uint32_t{throughLinksFlag} : 0),
        4);
    putText(out, request.path);
    putText(out, request.joinBase);
    put(out, static_cast<std::uint64_t>(request.self.device), 8);
    put(out, static_cast<std::uint64_t>(request.self.inode), 8);
    // A negative number of seconds crosses as its 64-bit pattern, -1 as eight FF bytes, and
    // decodeRequest casts it back to signed.
    put(out, static_cast<std::uint64_t>(rule.since.seconds), 8);
    put(out, static_cast<std::uint64_t>(rule.since.nanoseconds), 8);
    return out;
}

bool decodeRequest(std::string_view bytes, RequestMessage& out) {
    if (bytes.empty() || bytes.front() != requestKind) return false;
    Reader in(bytes.substr(1));
    std::uint32_t flags;
    std::uint64_t device, inode, seconds, nanoseconds;
    if (!in.get(flags) || (flags & ~requestFlags) != 0 || !in.getText(out.path) ||
        !in.getText(out.joinBase) || !in.get(device, 8) || !in.get(inode, 8) ||
        !in.get(seconds, 8) || !in.get(nanoseconds, 8) || !in.done()) {
        return false;
    }
    // A NUL within a path would cut it short wherever it is used as a C string, and the
    // nanoseconds must stay below one second.
    if (out.path.find('\0') != std::string::npos || out.joinBase.find('\0') != std::string::npos ||
        nanoseconds >= 1000000000) {
        return false;
    }
    out.isStart = (flags & isStartFlag) != 0;
    out.byPath = (flags & byPathFlag) != 0;
    out.throughLinks = (flags & throughLinksFlag) != 0;
    out.self = Identity{static_cast<dev_t>(device), static_cast<ino_t>(inode)};
    out.rule.since.seconds = static_cast<std::int64_t>(seconds);
    out.rule.since.nanoseconds = static_cast<decltype(out.rule.since.nanoseconds)>(nanoseconds);
    return true;
}

std::string_view outOfMemoryAnswer() { return outOfMemoryKind; }

void encodeListing(const Listing& listing, std::string& out) {
    out.clear();
    out.reserve(64 + listing.names.size() + listing.entries.size() * entryBytes +
                listing.identities.size() * identityBytes);
    out += listingKind;
    put(out,
        (listing.throughLinks ? std::uint32_t{throughLinksFlag} : 0) |
            (listing.opened ? std::uint32_t{openedFlag} : 0) |
            (listing.descriptorShortage ? std::uint32_t{shortageFlag} : 0) |
            (listing.givenUp ? std::uint32_t{givenUpFlag} : 0),
        4);
    put(out, static_cast<std::uint32_t>(listing.openError), 4);
    put(out, static_cast<std::uint64_t>(listing.self.device), 8);
    put(out, static_cast<std::uint64_t>(listing.self.inode), 8);
    putText(out, listing.names);
    put(out, listing.entries.size(), 8);
    for (const ListedEntry& entry : listing.entries) {
        put(out, entry.offset, 4);
        put(out, entry.length, 2);
        put(out, static_cast<std::uint8_t>(entry.type), 1);
        put(out, entry.last ? 1 : 0, 1);
        put(out, entry.statError, 2);
        put(out, entry.openError, 2);
        put(out, entry.identity, 4);
    }
    put(out, listing.identities.size(), 8);
    for (std::size_t k = 0; k < listing.identities.size(); ++k) {
        put(out, static_cast<std::uint64_t>(listing.identities[k].device), 8);
        put(out, static_cast<std::uint64_t>(listing.identities[k].inode), 8);
        // `linked` may be shorter than `identities`; an identity beyond its end is sent as not
        // linked.
        put(out, k < listing.linked.size() && listing.linked[k] ? 1 : 0, 1);
    }
}

bool decodeListing(std::string_view bytes, Listing& out) {
    if (bytes.empty() || bytes.front() != listingKind) return false;
    Reader in(bytes.substr(1));
    std::uint32_t flags, openError;
    std::uint64_t device, inode, entries;
    // An openError above the int range is refused, as the cast below could turn it negative. The
    // entry count is held against the bytes left before resize() allocates for it.
    if (!in.get(flags) || (flags & ~listingFlags) != 0 || !in.get(openError) ||
        openError > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
        !in.get(device, 8) || !in.get(inode, 8) || !in.getText(out.names) || !in.get(entries, 8) ||
        !in.holds(entries, entryBytes)) {
        return false;
    }
    out.throughLinks = (flags & throughLinksFlag) != 0;
    out.opened = (flags & openedFlag) != 0;
    out.descriptorShortage = (flags & shortageFlag) != 0;
    out.givenUp = (flags & givenUpFlag) != 0;
    out.openError = static_cast<int>(openError);
    out.self = Identity{static_cast<dev_t>(device), static_cast<ino_t>(inode)};
    out.entries.resize(entries);
    for (ListedEntry& entry : out.entries) {
        // Read as plain bytes first, so that a value outside FileType or bool is refused before it
        // is stored as one.
        std::uint8_t type, last;
        if (!in.get(entry.offset) || !in.get(entry.length) || !in.get(type) || !in.get(last) ||
            !in.get(entry.statError) || !in.get(entry.openError) || !in.get(entry.identity) ||
            type > static_cast<std::uint8_t>(FileType::other) || last > 1) {
            return false;
        }
        entry.type = static_cast<FileType>(type);
        entry.last = last == 1;
        if (!validName(out.names, entry)) return false;
    }
    std::uint64_t identities;
    if (!in.get(identities, 8) || !in.holds(identities, identityBytes)) return false;
    out.identities.resize(identities);
    // `out` may hold an earlier listing, whose flags assign() overwrites.
    out.linked.assign(identities, false);
    for (std::size_t k = 0; k < identities; ++k) {
        std::uint8_t linked;
        if (!in.get(device, 8) || !in.get(inode, 8) || !in.get(linked) || linked > 1) return false;
        out.identities[k] = Identity{static_cast<dev_t>(device), static_cast<ino_t>(inode)};
        out.linked[k] = linked == 1;
    }
    // Every directory the walk may enter names an identity it holds.
    for (const ListedEntry& entry : out.entries) {
        // This needs a second pass because the identities follow the entries in the message. With
        // two identities a directory may name 0 or 1, while an entry that is no directory, or
        // whose stat failed, must carry 0.
        const bool directory = entry.statError == 0 && entry.type == FileType::directory;
        if (directory ? entry.identity >= identities : entry.identity != 0) return false;
    }
    return in.done();
}
