#include "common/connections/code_json.hpp"

#include "tessel/common/json_parser.hpp"
#include <boost/property_tree/ptree.hpp>
#include <sstream>

namespace cloud::quill {

std::string code_json(const std::string& code) {
  boost::property_tree::ptree tree;
  tree.put("code", code);
  std::ostringstream text;
  boost::property_tree::write_json(text, tree, true);
  return text.str();
}

}  // namespace cloud::quill
