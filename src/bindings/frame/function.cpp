/*
 * Helpers for bound functions that need no template parameter: the docstring layout and the
 * parameter-count check.
 */
#include "frame/function.hpp"

namespace qx::py {

std::string make_docstring(std::string_view text_signature, std::string_view description) {
    std::string doc(text_signature);
    doc += "\n--\n\n";
    doc += description;
    return doc;
}

// A mismatch aborts preparation with SystemError set, then ErrorAlreadySet thrown.
void check_arity(const Signature& sig, std::size_t arity) {
    if (sig.size() != arity) {
        PyErr_Format(PyExc_SystemError, "%s: text signature has %zu parameters, the callable %zu",
                     sig.description().c_str(), sig.size(), arity);
        throw ErrorAlreadySet{};
    }
}

}  // namespace qx::py
