// Element text as the XML DOM gives it, shared by the profile readers.
#pragma once

#include <string>

#include <pugixml.hpp>

namespace qv::xmltext {

// Every text and CDATA section below `node`, in document order. Iterative, so deeply nested
// input cannot exhaust the stack.
inline std::string ElementText(const pugi::xml_node& node) {
  std::string text;
  for (pugi::xml_node n = node.first_child(); n;) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) text += n.value();
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != node && !n.next_sibling()) n = n.parent();
    if (!n || n == node) break;
    n = n.next_sibling();
  }
  return text;
}

}  // namespace qv::xmltext
