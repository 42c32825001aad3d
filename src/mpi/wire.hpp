#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "list/listing.hpp"

// The bytes of the two messages between ranks: a listing request (its
// named fields and the rule it is listed by) and the listing made for it.
// Integers go little-endian at fixed widths and names with their lengths,
// so that any byte a name may hold crosses unchanged. A decoder takes only
// a message that a listing could have come from: anything else (cut short,
// trailing bytes, an entry naming bytes outside the names, an unknown kind)
// is refused whole. Pure functions, safe on any thread.

// A request as received, owning the text its ListRequest views.
struct RequestMessage {
    std::string path;
    std::string joinBase;
    bool isStart = false;
    bool byPath = false;
    bool throughLinks = false;
    Identity self{};
    ShowRule rule{};

    // The request, viewing this message's text; no descriptor (`from`,
    // `relative` and `keep` unset).
    ListRequest request() const;
};

// The request's named fields and `rule`; its descriptors are not sent.
std::string encodeRequest(const ListRequest& request, const ShowRule& rule);
bool decodeRequest(std::string_view bytes, RequestMessage& out);

// Every field of `listing` the walk reads, into `out` (cleared first).
void encodeListing(const Listing& listing, std::string& out);
// The answer of a helper rank's listing thread that could not allocate,
// in place of a listing (or before any request): a kind of its own, no
// listing's bytes, and made with no memory. The thread answers nothing
// after it.
std::string_view outOfMemoryAnswer();

// Into `out`, whose buffers are reused; false (and `out` unspecified) for
// bytes no listing encodes to.
bool decodeListing(std::string_view bytes, Listing& out);
