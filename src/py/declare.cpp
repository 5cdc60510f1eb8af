/*
 * Builds a declaration's name and its docstring, headed by the text signature.
 */
#include "py/declare.hpp"

namespace py::detail {

DeclarationTexts declaration_texts(std::string_view name, std::string_view signature, bool method,
                                   std::string_view doc) {
    std::string text(signature);
    // Inserted right after "name(": "f()" becomes "f($self)", and "f(a)" becomes "f($self, a)".
    if (method) text.insert(name.size() + 1, signature.size() == name.size() + 2 ? "$self" : "$self, ");
    text += "\n--\n\n";
    text += doc;
    return {std::string(name), std::move(text)};
}

}  // namespace py::detail
