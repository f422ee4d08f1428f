#ifndef VOSTRAKVX_OPDECLARATIONS_HPP
#define VOSTRAKVX_OPDECLARATIONS_HPP

// What the runners of an operator type declare of it (its 8-bit use, its
// layouts), one value per type: made once at start-up, then only read, and
// never freed, like the creators.

#include <map>
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

template <typename Use>
class OpDeclarations {
public:
    // `what` names the declaration in the refusal of a second one.
    explicit constexpr OpDeclarations(const char* what) : mWhat(what) {
    }
    // False (after a message) when `opType` already has a declaration, which stays.
    bool declare(int opType, const Use& use) {
        if (mUses == nullptr) {
            mUses = new std::map<int, Use>;
        }
        if (!mUses->emplace(opType, use).second) {
            KVX_ERROR("Error: op type %d has %s declared twice\n", opType, mWhat);
            return false;
        }
        return true;
    }
    // The declaration of `opType`, or the default value when there is none.
    Use find(int opType) const {
        if (mUses == nullptr) {
            return Use();
        }
        auto iter = mUses->find(opType);
        return iter == mUses->end() ? Use() : iter->second;
    }

private:
    // A pointer, so the table is constant-initialised before any registration.
    std::map<int, Use>* mUses = nullptr;
    const char* mWhat;
};

} // namespace VostraKVX

#endif
