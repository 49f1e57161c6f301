// Structure-aware mutation of DER and PEM for the fuzz targets whose input OpenSSL decodes (the
// OpenSSL they call is not instrumented, so the fuzzer cannot learn its grammar by itself). The
// input is read as a tree of tag-length-value elements; one element's value is changed with
// libFuzzer's own mutator, or one element is dropped, doubled or re-tagged, and every length is
// written again, so a mutation of a good seed stays well-formed DER and reaches the checks behind
// the decoder (signatures, names, extensions). A PEM input has one of its blocks mutated so.
// Anything that is not DER is mutated as bytes. Used by LLVMFuzzerCustomMutator of those targets.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz-sections.h"

// libFuzzer's mutator; absent (null) in the replay build, which never mutates.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize)
    __attribute__((weak));

namespace tvfuzz {

struct DerNode {
    std::vector<uint8_t> tag;       // identifier octets
    std::vector<uint8_t> value;     // a primitive's content
    std::vector<DerNode> children;  // a constructed element's content
    bool constructed = false;
};

// Reads elements from [at, end) into `out`; false when the bytes are not definite-length DER.
inline bool parseDer(const uint8_t*& at, const uint8_t* end, std::vector<DerNode>& out,
                     int depth = 0) {
    if (depth > 32) {
        return false;
    }
    while (at < end) {
        DerNode node;
        const uint8_t* tagStart = at;
        node.constructed = (*at & 0x20) != 0;
        if ((*at++ & 0x1f) == 0x1f) {
            while (at < end && (*at & 0x80) != 0) {
                ++at;
            }
            if (at++ >= end) {
                return false;
            }
        }
        node.tag = std::vector<uint8_t>(tagStart, at);
        if (at >= end) {
            return false;
        }
        size_t length = *at++;
        if (length & 0x80) {
            const size_t octets = length & 0x7f;
            if (octets == 0 || octets > 4 || static_cast<size_t>(end - at) < octets) {
                return false;
            }
            length = 0;
            for (size_t i = 0; i < octets; ++i) {
                length = (length << 8) | *at++;
            }
        }
        if (static_cast<size_t>(end - at) < length) {
            return false;
        }
        const uint8_t* contentEnd = at + length;
        if (node.constructed) {
            if (!parseDer(at, contentEnd, node.children, depth + 1)) {
                return false;
            }
        } else {
            node.value = std::vector<uint8_t>(at, contentEnd);
            at = contentEnd;
        }
        out.push_back(std::move(node));
    }
    return true;
}

inline void writeDer(const std::vector<DerNode>& nodes, std::vector<uint8_t>& out) {
    for (const DerNode& node : nodes) {
        std::vector<uint8_t> content;
        if (node.constructed) {
            writeDer(node.children, content);
        } else {
            content = node.value;
        }
        out.insert(out.end(), node.tag.begin(), node.tag.end());
        const size_t length = content.size();
        if (length < 0x80) {
            out.push_back(static_cast<uint8_t>(length));
        } else {
            int octets = 0;
            for (size_t rest = length; rest != 0; rest >>= 8) {
                ++octets;
            }
            out.push_back(static_cast<uint8_t>(0x80 | octets));
            for (int i = octets - 1; i >= 0; --i) {
                out.push_back(static_cast<uint8_t>(length >> (8 * i)));
            }
        }
        out.insert(out.end(), content.begin(), content.end());
    }
}

// Every element of the tree, in document order, with the list that holds it.
inline void collect(std::vector<DerNode>& nodes,
                    std::vector<std::pair<std::vector<DerNode>*, size_t>>& out) {
    for (size_t i = 0; i < nodes.size(); ++i) {
        out.emplace_back(&nodes, i);
        if (nodes[i].constructed) {
            collect(nodes[i].children, out);
        }
    }
}

// One structural mutation of DER bytes into `out`; false when `der` is not DER.
inline bool mutateDerTree(const std::vector<uint8_t>& der, std::vector<uint8_t>& out,
                          size_t maxSize, std::minstd_rand& random) {
    std::vector<DerNode> roots;
    const uint8_t* at = der.data();
    if (der.empty() || !parseDer(at, der.data() + der.size(), roots)) {
        return false;
    }
    std::vector<std::pair<std::vector<DerNode>*, size_t>> all;
    collect(roots, all);
    const auto [list, index] = all[random() % all.size()];
    DerNode& node = (*list)[index];
    switch (random() % 8) {
        case 0:  // dropped
            if (list->size() > 1 || list != &roots) {
                list->erase(list->begin() + static_cast<long>(index));
                break;
            }
            [[fallthrough]];
        case 1: {  // doubled
            const DerNode copy = node;
            list->insert(list->begin() + static_cast<long>(index), copy);
            break;
        }
        case 2: {  // another tag of the same form (OpenSSL's choices: string, time and context
                   // tags)
            static const uint8_t kTags[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0a, 0x0c,
                                            0x13, 0x16, 0x17, 0x18, 0x1e, 0x80, 0x81, 0x82};
            node.tag = {static_cast<uint8_t>((kTags[random() % sizeof kTags] & ~0x20) |
                                             (node.constructed ? 0x20 : 0))};
            if (node.constructed && (node.tag[0] & 0xc0) == 0) {
                node.tag[0] = static_cast<uint8_t>(random() % 2 ? 0x30 : 0x31);
            }
            break;
        }
        default: {  // a primitive's value changed by libFuzzer's mutator
            if (node.constructed || LLVMFuzzerMutate == nullptr) {
                return false;
            }
            const size_t original = node.value.size();
            const size_t room = std::max(original, std::min<size_t>(maxSize, original * 2 + 16));
            node.value.resize(room);
            node.value.resize(LLVMFuzzerMutate(node.value.data(), original, room));
            break;
        }
    }
    out.clear();
    writeDer(roots, out);
    return out.size() <= maxSize;
}

inline std::string base64Encode(const std::vector<uint8_t>& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(n));
    std::string lines;
    for (size_t i = 0; i < text.size(); i += 64) {
        lines += text.substr(i, 64) + "\n";
    }
    return lines;
}

inline bool base64Decode(const std::string& text, std::vector<uint8_t>& out) {
    std::string compact;
    for (const char c : text) {
        if (c != '\n' && c != '\r') {
            compact += c;
        }
    }
    if (compact.empty() || compact.size() % 4 != 0) {
        return false;
    }
    out.resize(compact.size() / 4 * 3);
    const int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(compact.data()),
                        static_cast<int>(compact.size()));
    if (n < 0) {
        return false;
    }
    size_t padding = 0;
    for (size_t i = compact.size(); i > 0 && compact[i - 1] == '='; --i) {
        ++padding;
    }
    out.resize(static_cast<size_t>(n) - std::min<size_t>(padding, static_cast<size_t>(n)));
    return true;
}

// One PEM block of the text with its DER mutated as a tree; false when there is none to mutate.
inline bool mutatePemBlock(std::string& text, size_t maxSize, std::minstd_rand& random) {
    std::vector<std::pair<size_t, size_t>> bodies;  // base64 between a BEGIN and an END line
    for (size_t at = text.find("-----BEGIN "); at != std::string::npos;
         at = text.find("-----BEGIN ", at + 1)) {
        const size_t bodyStart = text.find("-----\n", at + 11);
        const size_t end =
            bodyStart == std::string::npos ? bodyStart : text.find("-----END ", bodyStart);
        if (end == std::string::npos) {
            break;
        }
        bodies.emplace_back(bodyStart + 6, end);
    }
    if (bodies.empty()) {
        return false;
    }
    const auto [start, end] = bodies[random() % bodies.size()];
    std::vector<uint8_t> der, mutated;
    if (!base64Decode(text.substr(start, end - start), der) ||
        !mutateDerTree(der, mutated, maxSize, random)) {
        return false;
    }
    std::string result = text.substr(0, start) + base64Encode(mutated) + text.substr(end);
    if (result.size() > maxSize) {
        return false;
    }
    text = std::move(result);
    return true;
}

// One text mutated in place: as PEM blocks when it holds any, as a DER tree otherwise.
inline bool mutateDerOrPemText(std::string& text, size_t maxSize, std::minstd_rand& random) {
    if (text.find("-----BEGIN ") != std::string::npos) {
        return mutatePemBlock(text, maxSize, random);
    }
    std::vector<uint8_t> out;
    if (!mutateDerTree(std::vector<uint8_t>(text.begin(), text.end()), out, maxSize, random)) {
        return false;
    }
    text.assign(out.begin(), out.end());
    return true;
}

// The custom mutator's body: PEM blocks and DER mutated as trees half of the time, bytes the
// other half (and whenever the input is neither).
inline size_t mutateDerOrPem(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    std::minstd_rand random(seed);
    if (random() % 2 == 0) {
        std::string text(reinterpret_cast<const char*>(data), size);
        if (mutateDerOrPemText(text, maxSize, random)) {
            std::memcpy(data, text.data(), text.size());
            return text.size();
        }
    }
    return LLVMFuzzerMutate(data, size, maxSize);
}

// The same for an input made of parts (tests/fuzz/fuzz-sections.h): one of the parts' bodies,
// which lie inside data, is mutated as DER or PEM and put back in its place; the rest of the time
// the whole input is mutated as bytes.
inline size_t mutateDerOrPemPart(uint8_t* data, size_t size, size_t maxSize, unsigned int seed,
                                 const std::vector<std::string_view>& bodies) {
    std::minstd_rand random(seed);
    if (!bodies.empty() && random() % 2 == 0) {
        const std::string_view body = bodies[random() % bodies.size()];
        const size_t offset = static_cast<size_t>(body.data() - reinterpret_cast<char*>(data));
        std::string text(body);
        const bool mutated = mutateDerOrPemText(text, maxSize, random);
        const size_t total = size - body.size() + text.size();
        if (mutated && total <= maxSize) {
            std::memmove(data + offset + text.size(), data + offset + body.size(),
                         size - offset - body.size());
            std::memcpy(data + offset, text.data(), text.size());
            return total;
        }
    }
    return LLVMFuzzerMutate(data, size, maxSize);
}

// The parts' bodies of a sectioned input as the parts to mutate.
inline size_t mutateSectionsAsDerOrPem(uint8_t* data, size_t size, size_t maxSize,
                                       unsigned int seed) {
    std::vector<std::string_view> bodies;
    for (const Section& part : splitSections(data, size)) {
        bodies.push_back(part.body);
    }
    return mutateDerOrPemPart(data, size, maxSize, seed, bodies);
}

}  // namespace tvfuzz
