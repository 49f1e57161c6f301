// Standalone key search.
#include "standalone/object_search.h"

#include "tv/pkcs11_answers.h"
#include "util/errors.h"

namespace tveng {

CK_OBJECT_HANDLE findOneObject(SessObj& session, const ObjectAttributes& attributes,
                               CK_OBJECT_CLASS cls, int none) {
    std::vector<CK_ATTRIBUTE> templ;
    templ.reserve(attributes.size() + 1);
    for (const auto& attribute : attributes) {
        templ.push_back(CK_ATTRIBUTE{attribute.first,
                                     const_cast<unsigned char*>(attribute.second.data()),
                                     attribute.second.size()});
    }
    templ.push_back(CK_ATTRIBUTE{CKA_CLASS, &cls, sizeof cls});
    // Two slots are enough. The first finds the object, and a second hit shows the attributes
    // match more than one object.
    CK_OBJECT_HANDLE found[2] = {0, 0};
    CK_ULONG count = 0;
    if (session.ops->find_objects_init(&session, templ.data(), templ.size()) != 1) {
        return 0;
    }
    const int searched = session.ops->find_objects(&session, found, 2, &count);
    // The search is finalised even after a failed find, so the session is not left inside a
    // search. Both results are checked only afterwards.
    const int finished = session.ops->find_objects_final(&session);
    // A count above the two slots offered cannot be true and is refused as a wrong answer.
    if (searched != 1 || finished != 1 ||
        acceptedAnswer(tv::p11::checkAnswered(count, sizeof found / sizeof found[0])) != 1) {
        return 0;
    }
    if (count == 0) {
        TVENG_ERR(none);
        return 0;
    }
    if (count > 1) {
        TVENG_ERR(ambiguous_p11_uri);
        return 0;
    }
    // Exactly one object matched.
    return found[0];
}

}  // namespace tveng
