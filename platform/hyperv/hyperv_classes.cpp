/*
 * Puts the Hyper-V classes into the WMI repository and answers for them from the state files.
 * install_hyperv_classes defines the same classes in two namespaces; a query runs the provider set
 * for its class, which builds objects from the stored machines and switches, the kinds table or
 * fixed values. A method call runs a handler, which checks its input, works on a copy of the
 * machine and hands answer the step that writes. Handlers that change an existing machine take the
 * state lock before reading it and hold it until they return, so the state they checked is the
 * state they replace.
 */
#include "platform/hyperv/hyperv_classes.hpp"

#include <algorithm>
#include <cwctype>
#include <map>
#include <optional>
#include <random>

#include "platform/host/host_identity.hpp"
#include "platform/hyperv/host_state.hpp"
#include "platform/state_file.hpp"
#include "platform/utf.hpp"
#include "platform/virtual_disk/virtual_disk_file.hpp"
#include "platform/wmi/object_path.hpp"
#include "platform/wmi/repository.hpp"

namespace platform::hyperv {

namespace {

using wmi::cim_namespace;
using wmi::cim_object;
using wmi::method_call;
using wmi::param;

// A machine of this subtype gets two IDE controllers when it is defined and reports no
// SecureBootEnabled; the one other subtype define_system accepts starts without controllers.
const wchar_t* const sub_type_1 = L"Microsoft:Hyper-V:SubType:1";
const wchar_t* const ide_subtype = L"Microsoft:Hyper-V:Emulated IDE Controller";
const wchar_t* const scsi_subtype = L"Microsoft:Hyper-V:Synthetic SCSI Controller";
const wchar_t* const disk_drive_subtype = L"Microsoft:Hyper-V:Synthetic Disk Drive";
const wchar_t* const dvd_drive_subtype = L"Microsoft:Hyper-V:Synthetic DVD Drive";
const wchar_t* const vhd_subtype = L"Microsoft:Hyper-V:Virtual Hard Disk";
const wchar_t* const port_subtype = L"Microsoft:Hyper-V:Synthetic Ethernet Port";
const wchar_t* const connection_subtype = L"Microsoft:Hyper-V:Ethernet Connection";

// Processor, memory and IDE have no row in the kinds table: the first two are plain numbers of the
// machine, and IDE controllers come only from define_system. add_resource therefore refuses these
// three types.
enum : std::uint32_t {
  type_processor = 3,
  type_memory = 4,
  type_ide = 5,
  type_scsi = 6,
  type_port = 10,
  type_dvd = 16,
  type_drive = 17,
  type_image = 31,
  type_connection = 33,
};

// One row feeds the default settings object, the capability object linked to it, and the checks
// and default texts of add_resource. A new kind needs a matching case in class_of unless its class
// is the default there.
struct device_kind {
  std::uint32_t type;
  const wchar_t* subtype;
  const wchar_t* cls;
  const wchar_t* element_name;
};

// The six kinds a definition adds, with the class of their settings.
const device_kind kinds[] = {
    {type_scsi, scsi_subtype, L"Msvm_ResourceAllocationSettingData", L"SCSI Controller"},
    {type_drive, disk_drive_subtype, L"Msvm_ResourceAllocationSettingData", L"Hard Drive"},
    {type_image, vhd_subtype, L"Msvm_StorageAllocationSettingData", L"Hard Disk Image"},
    {type_dvd, dvd_drive_subtype, L"Msvm_ResourceAllocationSettingData", L"DVD Drive"},
    {type_port, port_subtype, L"Msvm_SyntheticEthernetPortSettingData", L"Network Adapter"},
    {type_connection, connection_subtype, L"Msvm_EthernetPortAllocationSettingData", L"Ethernet Connection"},
};

// Must agree with the cls column of kinds: add_resource checks a new resource's class by that
// column, while the providers choose stored ones by this function. The default covers both
// controllers and both drives, and also an unknown number such as the 0 that parse_machine gives
// for an unreadable type.
const wchar_t* class_of(std::uint32_t type) {
  switch (type) {
    case type_image: return L"Msvm_StorageAllocationSettingData";
    case type_port: return L"Msvm_SyntheticEthernetPortSettingData";
    case type_connection: return L"Msvm_EthernetPortAllocationSettingData";
    default: return L"Msvm_ResourceAllocationSettingData";
  }
}

std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return s;
}

// ---- the text of an embedded instance -------------------------------------------

// One property of an INSTANCE element: null, a scalar or an array.
struct text_value {
  bool array = false;
  // Stays true for a PROPERTY with no VALUE and for a PROPERTY.ARRAY with no VALUE.ARRAY. An empty
  // VALUE makes it false with one empty item, so unset and empty text stay apart.
  bool null = true;
  std::vector<std::wstring> items;
};

struct text_instance {
  std::wstring cls;
  std::map<std::wstring, text_value> properties;  // by upper-case name

  const text_value* find(const std::wstring& name) const {
    auto it = properties.find(upper(name));
    return it == properties.end() ? nullptr : &it->second;
  }
  // An array gives nothing here even when it holds a single item; the caller then uses its default
  // or refuses.
  std::optional<std::wstring> scalar(const std::wstring& name) const {
    const text_value* v = find(name);
    if (!v || v->null || v->array || v->items.empty()) return std::nullopt;
    return v->items.front();
  }
  // A scalar sent where a list is expected comes back as a list of one. Absent and null both give
  // an empty list.
  std::vector<std::wstring> list(const std::wstring& name) const {
    const text_value* v = find(name);
    if (!v || v->null) return {};
    return v->items;
  }
};

// Reads one fixed shape: an INSTANCE whose PROPERTY and PROPERTY.ARRAY children hold VALUE texts.
// Anything else, such as an XML declaration, a comment or a self-closing tag, fails the parse. The
// methods share pos_ and move it past what they accept, so their order is the grammar; after a
// failure pos_ means nothing, except that a close_tag that finds no match has only skipped white
// space and so can serve as a test.
class xml_reader {
 public:
  explicit xml_reader(const std::wstring& text) : s_(text) {}

  bool parse(text_instance& out) {
    std::map<std::wstring, std::wstring> attrs;
    if (!open_tag(L"INSTANCE", attrs) || !attrs.count(L"CLASSNAME")) return false;
    out.cls = attrs[L"CLASSNAME"];
    while (true) {
      // Tested before peek_tag, which finds no name after the bracket of an end tag and would turn
      // the regular end into a failure.
      if (close_tag(L"INSTANCE")) break;
      std::wstring tag;
      if (!peek_tag(tag)) return false;
      text_value v;
      if (tag == L"PROPERTY") {
        if (!open_tag(L"PROPERTY", attrs) || !attrs.count(L"NAME")) return false;
        // A property closed at once keeps null set and is still stored, so find returns it while
        // scalar and list treat it as absent.
        if (!close_tag(L"PROPERTY")) {
          std::wstring item;
          if (!value(item) || !close_tag(L"PROPERTY")) return false;
          v.null = false;
          v.items.push_back(item);
        }
      } else if (tag == L"PROPERTY.ARRAY") {
        if (!open_tag(L"PROPERTY.ARRAY", attrs) || !attrs.count(L"NAME")) return false;
        v.array = true;
        if (!close_tag(L"PROPERTY.ARRAY")) {
          // open_tag clears the map it is given. A second one keeps the outer tag's NAME, which is
          // needed after the branches.
          std::map<std::wstring, std::wstring> none;
          if (!open_tag(L"VALUE.ARRAY", none)) return false;
          v.null = false;
          while (!close_tag(L"VALUE.ARRAY")) {
            std::wstring item;
            if (!value(item)) return false;
            v.items.push_back(item);
          }
          if (!close_tag(L"PROPERTY.ARRAY")) return false;
        }
      } else {
        return false;  // references and embedded objects are not settings here
      }
      // The attribute marks a value that is itself an instance written as text; without this test
      // it would pass as an ordinary string.
      if (attrs.count(L"EmbeddedObject")) return false;
      // Stored under the folded name because find folds its argument too. When a name occurs
      // twice, the later property replaces the earlier one.
      out.properties[upper(attrs[L"NAME"])] = std::move(v);
    }
    skip_space();
    // Only white space may follow the instance, so a second INSTANCE in the same text is refused.
    return pos_ == s_.size();
  }

 private:
  void skip_space() {
    while (pos_ < s_.size() && std::iswspace(static_cast<wint_t>(s_[pos_]))) ++pos_;
  }
  // Reads the name but leaves pos_ on the bracket, past any white space. The dot belongs to the
  // name, otherwise PROPERTY.ARRAY would be taken for PROPERTY.
  bool peek_tag(std::wstring& tag) {
    skip_space();
    if (pos_ >= s_.size() || s_[pos_] != L'<') return false;
    std::size_t i = pos_ + 1, start = i;
    while (i < s_.size() && (std::iswalnum(static_cast<wint_t>(s_[i])) || s_[i] == L'.' || s_[i] == L'_')) ++i;
    tag = s_.substr(start, i - start);
    return !tag.empty();
  }
  bool open_tag(const std::wstring& name, std::map<std::wstring, std::wstring>& attrs) {
    attrs.clear();
    std::wstring tag;
    if (!peek_tag(tag) || tag != name) return false;
    // peek_tag left pos_ on the bracket, so this skips the bracket and the name: 6 characters for
    // VALUE, which leads to the closing bracket or the first attribute.
    pos_ += 1 + name.size();
    while (true) {
      skip_space();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == L'>') {
        ++pos_;
        return true;
      }
      std::size_t start = pos_;
      while (pos_ < s_.size() && s_[pos_] != L'=' && !std::iswspace(static_cast<wint_t>(s_[pos_])) &&
             s_[pos_] != L'>')
        ++pos_;
      std::wstring key = s_.substr(start, pos_ - start);
      // Name, equals sign and double quote must follow each other directly: spaces around the sign
      // or single quotes fail. The size test comes before the two look-ahead reads and keeps them
      // inside the text.
      if (key.empty() || pos_ + 1 >= s_.size() || s_[pos_] != L'=' || s_[pos_ + 1] != L'"') return false;
      pos_ += 2;
      std::size_t end = s_.find(L'"', pos_);
      if (end == std::wstring::npos) return false;
      std::wstring v;
      if (!unescape(s_.substr(pos_, end - pos_), v)) return false;
      attrs[key] = v;
      pos_ = end + 1;
    }
  }
  bool close_tag(const std::wstring& name) {
    skip_space();
    std::wstring t = L"</" + name + L">";
    // At the end of the text the compare sees an empty rest and simply differs. The tag must be
    // written without inner spaces.
    if (s_.compare(pos_, t.size(), t) != 0) return false;
    pos_ += t.size();
    return true;
  }
  // The text between the tags is kept as it stands, spaces and line breaks included, with only its
  // entities decoded. A bracket inside means nested markup and is refused.
  bool value(std::wstring& out) {
    std::map<std::wstring, std::wstring> none;
    if (!open_tag(L"VALUE", none)) return false;
    std::size_t end = s_.find(L"</VALUE>", pos_);
    if (end == std::wstring::npos) return false;
    std::wstring raw = s_.substr(pos_, end - pos_);
    if (raw.find(L'<') != std::wstring::npos || !unescape(raw, out)) return false;
    // 8 is the length of the closing VALUE tag, so pos_ lands just behind it.
    pos_ = end + 8;
    return true;
  }
  static bool unescape(const std::wstring& in, std::wstring& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] != L'&') {
        out += in[i];
        continue;
      }
      std::size_t semi = in.find(L';', i);
      // For &#13; the distance is 4 and e becomes #13, which gives character 13. The limit leaves
      // at most nine characters for e, hence eight digits after the number sign, which stoul can
      // hold. Hexadecimal references fail the digit test further down.
      if (semi == std::wstring::npos || semi - i > 10) return false;
      std::wstring e = in.substr(i + 1, semi - i - 1);
      if (e == L"amp") out += L'&';
      else if (e == L"lt") out += L'<';
      else if (e == L"gt") out += L'>';
      else if (e == L"quot") out += L'"';
      else if (e == L"apos") out += L'\'';
      else if (e.size() > 1 && e[0] == L'#' && std::all_of(e.begin() + 1, e.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; }))
        out += static_cast<wchar_t>(std::stoul(e.substr(1)));
      else
        return false;
      // Leaves i on the semicolon; the loop's own step moves past it.
      i = semi;
    }
    return true;
  }

  // A reference, not a copy: the text must outlive the reader, as it does in parse_instance_text.
  const std::wstring& s_;
  std::size_t pos_ = 0;
};

bool parse_instance_text(const std::wstring& text, text_instance& out) {
  // The shift binds before the comparison, so the limit is 1048576 characters.
  if (text.size() > 1 << 20) return false;
  try {
    return xml_reader(text).parse(out);
  } catch (const std::exception&) {
    return false;
  }
}

// ---- values of method parameters ------------------------------------------------

std::wstring in_text(const cim_object* in, const std::wstring& name) {
  if (!in) return {};
  return in->text(name).value_or(L"");
}

// An empty list and no value mean different things. An unset or null parameter is an empty list,
// which define_system needs in order to accept a call without resources; a wrong type, more than
// 4096 items or a call without input gives no value, which the handlers refuse.
std::optional<std::vector<std::wstring>> in_texts(const cim_object* in, const std::wstring& name) {
  if (!in) return std::nullopt;
  const VARIANT* v = in->value(name);
  if (!v || v->vt == VT_NULL || v->vt == VT_EMPTY) return std::vector<std::wstring>{};
  if (!(v->vt & VT_ARRAY) || !v->parray || v->parray->vt != VT_BSTR) return std::nullopt;
  std::vector<std::wstring> out;
  ULONG n = v->parray->rgsabound[0].cElements;
  if (n > 4096) return std::nullopt;
  for (ULONG i = 0; i < n; ++i) {
    LONG index = static_cast<LONG>(i);
    BSTR b = nullptr;
    if (FAILED(SafeArrayGetElement(v->parray, &index, &b))) return std::nullopt;
    out.push_back(b ? bstr_to_wide(b) : std::wstring());
    // SafeArrayGetElement hands out a copy of the string that the caller owns, so it is freed once
    // converted.
    SysFreeString(b);
  }
  return out;
}

// The value of the one key of an object path naming the class.
std::optional<std::wstring> key_of(const std::wstring& path, const std::wstring& cls, const std::wstring& key) {
  wmi::object_path p;
  // Server and namespace of the path are not compared, so a path taken from either of the two
  // namespaces is accepted in both. The class must be the one asked for.
  if (FAILED(wmi::parse_object_path(path, p)) || !wmi::same_name(p.cls, cls) || p.keys.size() != 1) return std::nullopt;
  // A path may leave the key's name out and give only the value; a name that is present must be
  // the right one.
  if (!p.keys[0].first.empty() && !wmi::same_name(p.keys[0].first, key)) return std::nullopt;
  if (p.keys[0].second.vt != VT_BSTR) return std::nullopt;
  return bstr_to_wide(p.keys[0].second.bstrVal);
}

// The path of an instance of a class with one text key, as the
// repository writes it.
std::wstring path_of(cim_namespace& ns, const std::wstring& cls, const std::wstring& key, const std::wstring& value) {
  std::wstring r = L"\\\\" + ns.owner().server() + L"\\" + ns.path() + L":" + cls + L"." + key + L"=\"";
  // Quotes and backslashes get a backslash before them. The InstanceID Microsoft:A\B thus stands
  // in the path as Microsoft:A\\B, and parsing the path gives the single one back.
  for (wchar_t c : value) {
    if (c == L'"' || c == L'\\') r += L'\\';
    r += c;
  }
  return r + L"\"";
}

std::wstring host_name() {
  std::wstring name;
  if (!get_computer_name(ComputerNameNetBIOS, name) || name.empty()) name = L"LOCALHOST";
  return name;
}

// ---- providers -------------------------------------------------------------------

std::wstring settings_id(const machine& m) { return L"Microsoft:" + m.name; }

com_ptr<cim_object> resource_object(cim_namespace& ns, const machine& m, const resource& r) {
  auto o = ns.new_instance(class_of(r.type));
  o->set(L"InstanceID", m.instance_id(r.device));
  o->set(L"ResourceType", static_cast<unsigned>(r.type));
  o->set(L"ResourceSubType", r.subtype);
  if (!r.element_name.empty()) o->set(L"ElementName", r.element_name);
  if (!r.address_on_parent.empty()) o->set(L"AddressOnParent", r.address_on_parent);
  if (!r.address.empty()) o->set(L"Address", r.address);
  if (!r.identifiers.empty()) o->set(L"VirtualSystemIdentifiers", r.identifiers);
  if (!r.parent.empty()) {
    // The state holds a bare InstanceID, but a path also needs the parent's class, so the parent
    // is looked up. If it is not among the resources, the class of a controller is written.
    const resource* parent = m.find(r.parent);
    o->set(L"Parent", path_of(ns, class_of(parent ? parent->type : type_scsi), L"InstanceID", r.parent));
  }
  // A connection stores the switch's Name and shows it as an object path in the namespace that
  // asks. For the other kinds HostResource is shown as stored; for an image that is the path of
  // the disk file.
  if (r.type == type_connection) {
    std::vector<std::wstring> paths;
    for (const auto& s : r.host_resource) paths.push_back(path_of(ns, L"Msvm_VirtualEthernetSwitch", L"Name", s));
    o->set(L"HostResource", paths);
  } else if (!r.host_resource.empty()) {
    o->set(L"HostResource", r.host_resource);
  }
  if (r.type == type_port) o->set(L"StaticMacAddress", r.static_mac);
  return o;
}

void provide_systems(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  // The host appears in the same class as its machines, and first. Its Name is the computer name,
  // not a GUID text, so read_machine finds nothing for it and request_state_change refuses it.
  auto host = ns.new_instance(L"Msvm_ComputerSystem");
  host->set(L"Name", host_name()).set(L"ElementName", host_name()).set(L"Caption", L"Hosting Computer System");
  host->set(L"EnabledState", 2u).set(L"OperationalStatus", std::vector<std::uint32_t>{2});
  out.push_back(host);
  for (const auto& m : read_machines()) {
    auto o = ns.new_instance(L"Msvm_ComputerSystem");
    o->set(L"Name", m.name).set(L"ElementName", m.element_name).set(L"Caption", L"Virtual Machine");
    o->set(L"EnabledState", static_cast<unsigned>(m.enabled_state));
    o->set(L"OperationalStatus", std::vector<std::uint32_t>{2});
    out.push_back(o);
  }
}

void provide_settings(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  for (const auto& m : read_machines()) {
    auto o = ns.new_instance(L"Msvm_VirtualSystemSettingData");
    o->set(L"InstanceID", settings_id(m)).set(L"ElementName", m.element_name);
    o->set(L"VirtualSystemIdentifier", m.name).set(L"VirtualSystemType", L"Microsoft:Hyper-V:System:Realized");
    o->set(L"VirtualSystemSubType", m.subtype);
    if (!m.configuration_data_root.empty()) o->set(L"ConfigurationDataRoot", m.configuration_data_root);
    // Left unset for the first subtype, where secure boot does not apply, so a client can tell
    // that from a plain false.
    if (m.subtype != sub_type_1) o->set(L"SecureBootEnabled", m.secure_boot);
    if (!m.notes.empty()) o->set(L"Notes", m.notes);
    out.push_back(o);
  }
}

// Processor and memory settings have no resource entry: they are built from the two numbers of the
// machine. The device names Processor and Memory are a contract with modify_resource_settings,
// which recognises them at the end of the InstanceID.
void provide_processors(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  for (const auto& m : read_machines()) {
    auto o = ns.new_instance(L"Msvm_ProcessorSettingData");
    o->set(L"InstanceID", m.instance_id(L"Processor")).set(L"ResourceType", static_cast<unsigned>(type_processor));
    o->set(L"ResourceSubType", L"Microsoft:Hyper-V:Processor").set(L"ElementName", L"Processor");
    o->set(L"VirtualQuantity", m.processors).set(L"Limit", std::uint64_t{100000});
    o->set(L"Reservation", std::uint64_t{0});
    out.push_back(o);
  }
}

void provide_memory(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  for (const auto& m : read_machines()) {
    auto o = ns.new_instance(L"Msvm_MemorySettingData");
    o->set(L"InstanceID", m.instance_id(L"Memory")).set(L"ResourceType", static_cast<unsigned>(type_memory));
    o->set(L"ResourceSubType", L"Microsoft:Hyper-V:Memory").set(L"ElementName", L"Memory");
    // One stored number serves as quantity, limit and reservation, so a change of the memory moves
    // all three.
    o->set(L"VirtualQuantity", m.memory).set(L"Limit", m.memory).set(L"Reservation", m.memory);
    out.push_back(o);
  }
}

// The default settings objects carry this machine-less InstanceID.
std::wstring default_id(const device_kind& k) { return L"Microsoft:Definition:" + std::to_wstring(k.type) + L":Default"; }
// For the SCSI row this gives Microsoft:Capabilities:6, and default_id gives
// Microsoft:Definition:6:Default. Both depend on the row alone, which lets
// provide_define_capabilities link the two objects without reading either.
std::wstring capability_id(const device_kind& k) { return L"Microsoft:Capabilities:" + std::to_wstring(k.type); }

// Serves four classes. Three rows share Msvm_ResourceAllocationSettingData, so that class has
// three default objects and the others one each. The defaults come out even when there is no
// machine.
void provide_resources_of(cim_namespace& ns, const std::wstring& cls, std::vector<com_ptr<cim_object>>& out) {
  for (const auto& k : kinds) {
    if (cls != k.cls) continue;
    auto o = ns.new_instance(cls);
    o->set(L"InstanceID", default_id(k)).set(L"ResourceType", static_cast<unsigned>(k.type));
    o->set(L"ResourceSubType", k.subtype).set(L"ElementName", k.element_name);
    if (k.type == type_port) o->set(L"StaticMacAddress", false);
    out.push_back(o);
  }
  for (const auto& m : read_machines())
    for (const auto& r : m.resources)
      if (cls == class_of(r.type)) out.push_back(resource_object(ns, m, r));
}

// Links each machine's settings to its parts by path text. The ids must be formed exactly as the
// other providers form them, or the links lead nowhere. A machine fresh from define_system with
// two IDE controllers gives four links: processor, memory and the controllers.
void provide_components(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  for (const auto& m : read_machines()) {
    std::wstring group = path_of(ns, L"Msvm_VirtualSystemSettingData", L"InstanceID", settings_id(m));
    auto link = [&](const std::wstring& cls, const std::wstring& id) {
      auto o = ns.new_instance(L"Msvm_VirtualSystemSettingDataComponent");
      o->set(L"GroupComponent", group).set(L"PartComponent", path_of(ns, cls, L"InstanceID", id));
      out.push_back(o);
    };
    link(L"Msvm_ProcessorSettingData", m.instance_id(L"Processor"));
    link(L"Msvm_MemorySettingData", m.instance_id(L"Memory"));
    for (const auto& r : m.resources) link(class_of(r.type), m.instance_id(r.device));
  }
}

// One link a machine, from the system to its settings. The host, which has no settings object,
// gets none.
void provide_define_state(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  for (const auto& m : read_machines()) {
    auto o = ns.new_instance(L"Msvm_SettingsDefineState");
    o->set(L"ManagedElement", path_of(ns, L"Msvm_ComputerSystem", L"Name", m.name));
    o->set(L"SettingData", path_of(ns, L"Msvm_VirtualSystemSettingData", L"InstanceID", settings_id(m)));
    out.push_back(o);
  }
}

// Shared by the provider of the component and the one that links to it, so the path in the link is
// built from the same keys as the object.
com_ptr<cim_object> shutdown_object(cim_namespace& ns, const machine& m) {
  auto o = ns.new_instance(L"Msvm_ShutdownComponent");
  o->set(L"SystemName", m.name).set(L"DeviceID", L"Microsoft:" + m.name + L"\\Shutdown");
  o->set(L"ElementName", L"Shutdown");
  return o;
}

void provide_shutdown(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  for (const auto& m : read_machines())
    if (m.enabled_state == 2) out.push_back(shutdown_object(ns, m));
}

// The test for a running machine repeats the one in provide_shutdown; were they to differ, links
// would point at components that are not listed.
void provide_system_devices(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  for (const auto& m : read_machines()) {
    if (m.enabled_state != 2) continue;
    auto o = ns.new_instance(L"Msvm_SystemDevice");
    o->set(L"GroupComponent", path_of(ns, L"Msvm_ComputerSystem", L"Name", m.name));
    o->set(L"PartComponent", shutdown_object(ns, m)->path());
    out.push_back(o);
  }
}

void provide_switches(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  for (const auto& s : read_switches()) {
    auto o = ns.new_instance(L"Msvm_VirtualEthernetSwitch");
    o->set(L"Name", s.name).set(L"ElementName", s.element_name);
    out.push_back(o);
  }
}

void provide_capabilities(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  for (const auto& k : kinds) {
    auto o = ns.new_instance(L"Msvm_AllocationCapabilities");
    o->set(L"InstanceID", capability_id(k)).set(L"ResourceType", static_cast<unsigned>(k.type));
    o->set(L"ResourceSubType", k.subtype);
    out.push_back(o);
  }
}

// Leads from a kind's capability to its default settings object. The port row, type 10, goes from
// Microsoft:Capabilities:10 to the Msvm_SyntheticEthernetPortSettingData object
// Microsoft:Definition:10:Default.
void provide_define_capabilities(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  for (const auto& k : kinds) {
    auto o = ns.new_instance(L"Msvm_SettingsDefineCapabilities");
    o->set(L"GroupComponent", path_of(ns, L"Msvm_AllocationCapabilities", L"InstanceID", capability_id(k)));
    o->set(L"PartComponent", path_of(ns, k.cls, L"InstanceID", default_id(k)));
    o->set(L"ValueRange", 0u).set(L"ValueRole", 0u);
    out.push_back(o);
  }
}

void provide_service(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  auto o = ns.new_instance(L"Msvm_VirtualSystemManagementService");
  o->set(L"Name", L"vmms").set(L"SystemName", host_name()).set(L"ElementName", L"Virtual Machine Management Service");
  out.push_back(o);
}

// ---- methods ---------------------------------------------------------------------

// Answers a call: a refusal as it stands; a change through a job when the
// stand-in's setting asks for one (a failing job changes nothing).
HRESULT answer(method_call& call, std::uint32_t result, const std::function<bool()>& apply) {
  std::wstring jobs = method_jobs();
  // Comes before the job settings, so a refusal looks the same in every mode. It also never
  // reaches apply, which is why callers may pass a null function along with a refusal code.
  if (result != completed) {
    // The HRESULT only says that the method ran; its outcome travels in ReturnValue.
    call.out.set(L"ReturnValue", static_cast<unsigned>(result));
    return WBEM_S_NO_ERROR;
  }
  if (jobs == L"failed") {
    // apply is skipped here, and with it the outputs that the handlers set inside it: the caller
    // gets a job but no resulting path.
    std::wstring job = call.ns.add_job(wmi::job_script({{10, 32768u, std::wstring(L"The operation failed.")}}));
    call.out.set(L"Job", job);
    call.out.set(L"ReturnValue", static_cast<unsigned>(job_started));
    return WBEM_S_NO_ERROR;
  }
  // The change is written before the job is added, so a client that looks at the state while the
  // job still runs already finds it changed. A failed write is reported directly, without a job.
  if (!apply()) {
    call.out.set(L"ReturnValue", static_cast<unsigned>(failed));
    return WBEM_S_NO_ERROR;
  }
  if (jobs == L"completed") {
    call.out.set(L"Job", call.ns.add_job(wmi::job_script({{7}})));
    call.out.set(L"ReturnValue", static_cast<unsigned>(job_started));
  } else {
    call.out.set(L"ReturnValue", static_cast<unsigned>(completed));
  }
  return WBEM_S_NO_ERROR;
}

// The machine a path of its computer system or its settings names.
std::optional<std::wstring> machine_of(const std::wstring& path) {
  // Either kind of path will do. The name is returned unchecked; read_machine refuses one that is
  // not a GUID text.
  if (auto name = key_of(path, L"Msvm_ComputerSystem", L"Name")) return name;
  if (auto id = key_of(path, L"Msvm_VirtualSystemSettingData", L"InstanceID")) {
    // Cuts the ten characters of the prefix Microsoft: and leaves the machine name, the reverse of
    // settings_id.
    if (id->rfind(L"Microsoft:", 0) == 0) return id->substr(10);
  }
  return std::nullopt;
}

std::wstring generated_mac() {
  static std::mt19937_64 random{std::random_device{}()};
  std::uint64_t v = random();
  wchar_t text[16];
  // Six fixed digits and the low 24 bits as six more: bits 01A2B3 give 00155D01A2B3. Twelve
  // characters and the terminator fit into the 16.
  swprintf(text, 16, L"00155D%06X", static_cast<unsigned>(v & 0xFFFFFF));
  return text;
}

bool is_decimal(const std::wstring& s, unsigned max) {
  // The cap of three digits keeps stoul within range whatever max is. Leading zeros pass: 007
  // counts as 7.
  if (s.empty() || s.size() > 3 || !std::all_of(s.begin(), s.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; }))
    return false;
  return std::stoul(s) <= max;
}

HRESULT define_system(method_call& call) {
  text_instance s;
  if (!parse_instance_text(in_text(call.in, L"SystemSettings"), s) || !wmi::same_name(s.cls, L"Msvm_VirtualSystemSettingData"))
    return answer(call, invalid_parameter, nullptr);
  auto resources = in_texts(call.in, L"ResourceSettings");
  // A definition creates the bare machine only; resources are added afterwards through
  // add_resource_settings. Resources sent along, or a parameter that is no text array, are
  // answered with not_supported.
  if (!resources || !resources->empty()) return answer(call, not_supported, nullptr);
  machine m;
  m.name = new_name();
  m.element_name = s.scalar(L"ElementName").value_or(L"New Virtual Machine");
  m.subtype = s.scalar(L"VirtualSystemSubType").value_or(L"Microsoft:Hyper-V:SubType:2");
  if (m.subtype != sub_type_1 && m.subtype != L"Microsoft:Hyper-V:SubType:2") return answer(call, invalid_parameter, nullptr);
  m.configuration_data_root = s.scalar(L"ConfigurationDataRoot").value_or(L"");
  auto secure = s.scalar(L"SecureBootEnabled");
  // For the second subtype secure boot is on when the property is absent, and otherwise only when
  // its text is TRUE in any case. For the first it is off whatever was sent.
  m.secure_boot = m.subtype != sub_type_1 && (!secure || upper(*secure) == L"TRUE");
  m.notes = s.list(L"Notes");
  if (m.subtype == sub_type_1) {
    // Controller 1 is listed first: a definition that takes the controllers
    // in reverse puts its boot disk on controller 0.
    for (int i = 1; i >= 0; --i) {
      resource r;
      r.device = new_name();
      r.type = type_ide;
      r.subtype = ide_subtype;
      // The first pass gives Address 1 and the second Address 0, so clients must tell the
      // controllers apart by Address and not by their position.
      r.address = std::to_wstring(i);
      r.element_name = L"IDE Controller " + std::to_wstring(i);
      m.resources.push_back(r);
    }
  }
  // The lock is needed only here: the name is new, so nothing was read before that another process
  // could have changed. Capturing m by reference works because answer calls the function before it
  // returns.
  return answer(call, completed, [&] {
    state_lock lock(lock_file());
    if (!write_machine(m)) return false;
    // Set after the write, so a caller does not receive the path of a machine whose file could not
    // be written.
    call.out.set(L"ResultingSystem", path_of(call.ns, L"Msvm_ComputerSystem", L"Name", m.name));
    return true;
  });
}

HRESULT destroy_system(method_call& call) {
  auto name = machine_of(in_text(call.in, L"AffectedSystem"));
  if (!name) return answer(call, invalid_parameter, nullptr);
  // Taken before the read and held through answer, so no other holder of the lock can start the
  // machine between the check of its state and the removal.
  state_lock lock(lock_file());
  auto m = read_machine(*name);
  if (!m) return answer(call, invalid_parameter, nullptr);
  if (m->enabled_state == 2) return answer(call, invalid_state, nullptr);
  // Only the machine's own file goes; the disk images its resources name stay where they are.
  return answer(call, completed, [&] { return remove_machine(*name); });
}

HRESULT request_state_change(method_call& call) {
  std::wstring name = call.target ? call.target->text(L"Name").value_or(L"") : L"";
  auto state = call.in ? call.in->number(L"RequestedState") : std::nullopt;
  state_lock lock(lock_file());
  auto m = read_machine(name);
  if (!m) return answer(call, invalid_parameter, nullptr);  // the host itself
  // Of the states a client may ask for, just running (2) and off (3) are handled. The machine is
  // looked up first, so an unknown one is refused as such whatever state was asked for.
  if (!state || (*state != 2 && *state != 3)) return answer(call, not_supported, nullptr);
  // Asking for the state the machine is already in is a refusal, not a silent success.
  if (*state == m->enabled_state) return answer(call, invalid_state, nullptr);
  return answer(call, completed, [&] {
    // Changed inside the function, so with failing jobs the stored state stays as it was.
    m->enabled_state = static_cast<std::uint16_t>(*state);
    return write_machine(*m);
  });
}

// Ends like a state change to 3, but finds the machine through the component's SystemName. The
// state is read again under the lock, since the caller may hold a component object from a time
// when the machine was still running.
HRESULT initiate_shutdown(method_call& call) {
  std::wstring name = call.target ? call.target->text(L"SystemName").value_or(L"") : L"";
  state_lock lock(lock_file());
  auto m = read_machine(name);
  if (!m) return answer(call, invalid_parameter, nullptr);
  if (m->enabled_state != 2) return answer(call, invalid_state, nullptr);
  return answer(call, completed, [&] {
    m->enabled_state = 3;
    return write_machine(*m);
  });
}

// Adds one resource to the machine; a refusal's code otherwise.
std::uint32_t add_resource(cim_namespace& ns, machine& m, const text_instance& t, std::wstring& path) {
  auto type_text = t.scalar(L"ResourceType");
  // Only limits the text to three digits; whether the type can be added is decided by the search
  // in kinds.
  if (!type_text || !is_decimal(*type_text, 999)) return invalid_parameter;
  std::uint32_t type = static_cast<std::uint32_t>(std::stoul(*type_text));
  const device_kind* kind = nullptr;
  for (const auto& k : kinds)
    if (k.type == type) kind = &k;
  // Type and class must come from the same row: type 31 is accepted as
  // Msvm_StorageAllocationSettingData and refused as any other class.
  if (!kind || !wmi::same_name(t.cls, kind->cls)) return invalid_parameter;
  resource r;
  r.device = new_name();
  r.type = type;
  r.subtype = t.scalar(L"ResourceSubType").value_or(kind->subtype);
  if (r.subtype != kind->subtype) return invalid_parameter;
  r.element_name = t.scalar(L"ElementName").value_or(kind->element_name);
  r.identifiers = t.list(L"VirtualSystemIdentifiers");
  // Finds the parent within this machine only, as find compares the whole InstanceID including the
  // machine name. The pointer leads into m.resources and must not be used after the push_back at
  // the end.
  auto parent_of = [&](const wchar_t* cls) -> resource* {
    auto p = t.scalar(L"Parent");
    if (!p) return nullptr;
    auto id = key_of(*p, cls, L"InstanceID");
    return id ? m.find(*id) : nullptr;
  };
  if (type == type_drive || type == type_dvd) {
    resource* controller = parent_of(L"Msvm_ResourceAllocationSettingData");
    if (!controller || (controller->type != type_ide && controller->type != type_scsi)) return invalid_parameter;
    r.address_on_parent = t.scalar(L"AddressOnParent").value_or(L"");
    // An IDE controller has the places 0 and 1, a SCSI controller 0 to 63. A missing
    // AddressOnParent is an empty text and is refused here.
    if (!is_decimal(r.address_on_parent, controller->type == type_ide ? 1 : 63)) return invalid_parameter;
    // Rewrites the number in its shortest form. 01 becomes 1, so the text comparison below sees
    // both as the same place.
    r.address_on_parent = std::to_wstring(std::stoul(r.address_on_parent));
    r.parent = m.instance_id(controller->device);
    // The type of the other resource is not looked at, because hard drives and DVD drives share
    // the places of a controller. Drives added earlier in the same call are already in m and count
    // as well.
    for (const auto& x : m.resources)
      if (x.parent == r.parent && x.address_on_parent == r.address_on_parent) return invalid_parameter;
  } else if (type == type_image) {
    resource* drive = parent_of(L"Msvm_ResourceAllocationSettingData");
    // The image hangs on a hard drive, not on the controller, and a DVD drive is not accepted. The
    // loop below allows one image a drive.
    if (!drive || drive->type != type_drive) return invalid_parameter;
    r.parent = m.instance_id(drive->device);
    for (const auto& x : m.resources)
      if (x.parent == r.parent) return invalid_parameter;
    r.host_resource = t.list(L"HostResource");
    if (r.host_resource.size() != 1) return invalid_parameter;
    vdisk::file_info info;
    // The file must exist and be readable as a virtual disk at this moment; a result other than 0
    // is a failure. Images of other device types are refused.
    if (vdisk::get_info(std::filesystem::path(wide_to_utf8(r.host_resource[0])), info) != 0 ||
        (info.device_id != vdisk::DEVICE_VHD && info.device_id != vdisk::DEVICE_VHDX))
      return invalid_parameter;
  } else if (type == type_connection) {
    resource* port = parent_of(L"Msvm_SyntheticEthernetPortSettingData");
    // parent_of checked the class written in the path, but find goes by the InstanceID alone. A
    // path that names the port class with the id of a drive would get this far, so the stored type
    // is tested too.
    if (!port || port->type != type_port) return invalid_parameter;
    r.parent = m.instance_id(port->device);
    for (const auto& x : m.resources)
      if (x.parent == r.parent) return invalid_parameter;
    auto hosts = t.list(L"HostResource");
    if (hosts.size() != 1) return invalid_parameter;
    auto name = key_of(hosts[0], L"Msvm_VirtualEthernetSwitch", L"Name");
    auto switches = read_switches();
    if (!name || std::none_of(switches.begin(), switches.end(), [&](const virtual_switch& s) { return s.name == *name; }))
      return invalid_parameter;
    // The bare name is stored instead of the path that was sent, so resource_object can write a
    // path for whichever namespace is asked.
    r.host_resource = {*name};
  } else if (type == type_port) {
    auto stat = t.scalar(L"StaticMacAddress");
    r.static_mac = stat && upper(*stat) == L"TRUE";
    r.address = t.scalar(L"Address").value_or(L"");
    if (r.static_mac) {
      // A static address must be twelve hex digits without separators, such as 00155D01A2B3.
      if (r.address.size() != 12 ||
          !std::all_of(r.address.begin(), r.address.end(), [](wchar_t c) { return std::iswxdigit(static_cast<wint_t>(c)); }))
        return invalid_parameter;
    } else {
      // Without the static flag an address sent along is replaced by a generated one.
      r.address = generated_mac();
    }
  }
  // The only change to m, made after all the checks, so a refused resource leaves no trace in it.
  m.resources.push_back(r);
  path = path_of(ns, class_of(type), L"InstanceID", m.instance_id(r.device));
  return completed;
}

// All or nothing: the resources are added to a copy in the order sent, and the first refusal
// returns before anything is written. Each gets a new device name, so a resource cannot name
// another from the same call as its parent; a drive and its image take two calls.
HRESULT add_resource_settings(method_call& call) {
  auto name = machine_of(in_text(call.in, L"AffectedConfiguration"));
  auto texts = in_texts(call.in, L"ResourceSettings");
  if (!name || !texts) return answer(call, invalid_parameter, nullptr);
  state_lock lock(lock_file());
  auto m = read_machine(*name);
  if (!m) return answer(call, invalid_parameter, nullptr);
  std::vector<std::wstring> paths;
  for (const auto& text : *texts) {
    text_instance t;
    if (!parse_instance_text(text, t)) return answer(call, invalid_parameter, nullptr);
    std::wstring path;
    // A nonzero code is a refusal; the test rests on completed being zero.
    if (std::uint32_t e = add_resource(call.ns, *m, t, path)) return answer(call, e, nullptr);
    paths.push_back(path);
  }
  // One write for all the resources. The paths stand in the order of the texts, so the caller can
  // match them up.
  return answer(call, completed, [&] {
    if (!write_machine(*m)) return false;
    call.out.set(L"ResultingResourceSettings", paths);
    return true;
  });
}

HRESULT modify_resource_settings(method_call& call) {
  auto texts = in_texts(call.in, L"ResourceSettings");
  if (!texts) return answer(call, invalid_parameter, nullptr);
  state_lock lock(lock_file());
  // Working copies by machine name. Processor and memory settings of one machine may come in the
  // same call; reading the file again for the second text would lose the change made by the first.
  std::map<std::wstring, machine> changed;
  std::vector<std::wstring> paths;
  for (const auto& text : *texts) {
    text_instance t;
    if (!parse_instance_text(text, t)) return answer(call, invalid_parameter, nullptr);
    std::wstring id = t.scalar(L"InstanceID").value_or(L"");
    bool processor = wmi::same_name(t.cls, L"Msvm_ProcessorSettingData");
    bool memory = wmi::same_name(t.cls, L"Msvm_MemorySettingData");
    const std::wstring device = processor ? L"\\Processor" : L"\\Memory";
    // The size test stands before the compare because id.size() - device.size() would wrap around
    // for a shorter id. Settings of any other class are answered with not_supported rather than as
    // a bad parameter.
    if ((!processor && !memory) || id.rfind(L"Microsoft:", 0) != 0 || id.size() < 10 + device.size() ||
        id.compare(id.size() - device.size(), device.size(), device) != 0)
      return answer(call, processor || memory ? invalid_parameter : not_supported, nullptr);
    // Takes what lies between prefix and device: for a memory id of 53 characters that is 53 - 10
    // - 7 = 36, the length of a machine name.
    std::wstring name = id.substr(10, id.size() - 10 - device.size());
    if (!changed.count(name)) {
      auto m = read_machine(name);
      if (!m) return answer(call, invalid_parameter, nullptr);
      changed[name] = *m;
    }
    machine& m = changed[name];
    auto quantity = t.scalar(L"VirtualQuantity").value_or(L"");
    // Twelve digits at most, so stoull cannot overflow; the real ranges follow below.
    if (quantity.empty() || quantity.size() > 12 ||
        !std::all_of(quantity.begin(), quantity.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; }))
      return answer(call, invalid_parameter, nullptr);
    std::uint64_t q = std::stoull(quantity);
    if (processor) {
      if (q < 1 || q > 240) return answer(call, invalid_parameter, nullptr);
      m.processors = q;
    } else {
      // In MiB, so the upper end of 12582912 is 12 TiB.
      if (q < 32 || q > 12 * 1024 * 1024) return answer(call, invalid_parameter, nullptr);
      m.memory = q;
    }
    paths.push_back(path_of(call.ns, t.cls, L"InstanceID", id));
  }
  // All the texts have been checked by now, so a refusal leaves every machine as it was. Each
  // changed machine is then written once, however many texts named it.
  return answer(call, completed, [&] {
    for (const auto& [name, m] : changed)
      if (!write_machine(m)) return false;
    call.out.set(L"ResultingResourceSettings", paths);
    return true;
  });
}

// ---- the classes -------------------------------------------------------------------

void define_resource_class(cim_namespace& ns, const wchar_t* name) {
  auto b = ns.define_class(name);
  b.key(L"InstanceID", CIM_STRING)
      .property(L"ElementName", CIM_STRING)
      .property(L"ResourceType", CIM_UINT16)
      .property(L"ResourceSubType", CIM_STRING)
      .property(L"Parent", CIM_STRING)
      .property(L"AddressOnParent", CIM_STRING)
      .property(L"Address", CIM_STRING)
      .property(L"HostResource", CIM_STRING | CIM_FLAG_ARRAY)
      .property(L"Connection", CIM_STRING | CIM_FLAG_ARRAY)
      .property(L"VirtualSystemIdentifiers", CIM_STRING | CIM_FLAG_ARRAY);
  // Wrapped in a wstring so that the characters are compared and not the pointers. resource_object
  // sets StaticMacAddress for ports alone, which matches the class that has the property.
  if (std::wstring(name) == L"Msvm_SyntheticEthernetPortSettingData") b.property(L"StaticMacAddress", CIM_BOOLEAN);
  b.commit();
}

void define_namespace(cim_namespace& ns) {
  // Comes first because the next definition names CIM_ConcreteJob as the base of its class.
  wmi::define_job_class(ns);
  ns.define_class(L"Msvm_ConcreteJob", L"CIM_ConcreteJob").commit();
  // The output parameter Job that the methods able to answer with a job have in common; answer
  // sets it under this name.
  const param job{L"Job", CIM_REFERENCE, L"CIM_ConcreteJob"};
  ns.define_class(L"Msvm_ComputerSystem")
      .key(L"Name", CIM_STRING)
      .property(L"ElementName", CIM_STRING)
      .property(L"Caption", CIM_STRING)
      .property(L"EnabledState", CIM_UINT16)
      .property(L"OperationalStatus", CIM_UINT16 | CIM_FLAG_ARRAY)
      .method(L"RequestStateChange", {{L"RequestedState", CIM_UINT16}, {L"TimeoutPeriod", CIM_DATETIME}}, {job},
              request_state_change)
      .commit();
  ns.define_class(L"Msvm_VirtualSystemSettingData")
      .key(L"InstanceID", CIM_STRING)
      .property(L"ElementName", CIM_STRING)
      .property(L"VirtualSystemIdentifier", CIM_STRING)
      .property(L"VirtualSystemType", CIM_STRING)
      .property(L"VirtualSystemSubType", CIM_STRING)
      .property(L"ConfigurationDataRoot", CIM_STRING)
      .property(L"SecureBootEnabled", CIM_BOOLEAN)
      .property(L"Notes", CIM_STRING | CIM_FLAG_ARRAY)
      .commit();
  for (const wchar_t* c : {L"Msvm_ProcessorSettingData", L"Msvm_MemorySettingData"})
    ns.define_class(c)
        .key(L"InstanceID", CIM_STRING)
        .property(L"ElementName", CIM_STRING)
        .property(L"ResourceType", CIM_UINT16)
        .property(L"ResourceSubType", CIM_STRING)
        .property(L"VirtualQuantity", CIM_UINT64)
        .property(L"Limit", CIM_UINT64)
        .property(L"Reservation", CIM_UINT64)
        .commit();
  for (const wchar_t* c : {L"Msvm_ResourceAllocationSettingData", L"Msvm_StorageAllocationSettingData",
                           L"Msvm_SyntheticEthernetPortSettingData", L"Msvm_EthernetPortAllocationSettingData"})
    define_resource_class(ns, c);
  ns.define_class(L"Msvm_SettingsDefineState")
      .key(L"ManagedElement", CIM_REFERENCE, L"Msvm_ComputerSystem")
      .key(L"SettingData", CIM_REFERENCE, L"Msvm_VirtualSystemSettingData")
      .association()
      .commit();
  ns.define_class(L"Msvm_VirtualSystemSettingDataComponent")
      .key(L"GroupComponent", CIM_REFERENCE, L"Msvm_VirtualSystemSettingData")
      .key(L"PartComponent", CIM_REFERENCE)
      .association()
      .commit();
  ns.define_class(L"Msvm_ShutdownComponent")
      .key(L"SystemName", CIM_STRING)
      .key(L"DeviceID", CIM_STRING)
      .property(L"ElementName", CIM_STRING)
      .method(L"InitiateShutdown", {{L"Force", CIM_BOOLEAN}, {L"Reason", CIM_STRING}}, {}, initiate_shutdown)
      .commit();
  ns.define_class(L"Msvm_SystemDevice")
      .key(L"GroupComponent", CIM_REFERENCE, L"Msvm_ComputerSystem")
      .key(L"PartComponent", CIM_REFERENCE)
      .association()
      .commit();
  ns.define_class(L"Msvm_VirtualEthernetSwitch").key(L"Name", CIM_STRING).property(L"ElementName", CIM_STRING).commit();
  ns.define_class(L"Msvm_AllocationCapabilities")
      .key(L"InstanceID", CIM_STRING)
      .property(L"ResourceType", CIM_UINT16)
      .property(L"ResourceSubType", CIM_STRING)
      .commit();
  ns.define_class(L"Msvm_SettingsDefineCapabilities")
      .key(L"GroupComponent", CIM_REFERENCE, L"Msvm_AllocationCapabilities")
      .key(L"PartComponent", CIM_REFERENCE)
      .property(L"ValueRange", CIM_UINT16)
      .property(L"ValueRole", CIM_UINT16)
      .association()
      .commit();
  ns.define_class(L"Msvm_VirtualSystemManagementService")
      .key(L"Name", CIM_STRING)
      .property(L"SystemName", CIM_STRING)
      .property(L"ElementName", CIM_STRING)
      .method(L"DefineSystem",
              {{L"SystemSettings", CIM_STRING}, {L"ResourceSettings", CIM_STRING | CIM_FLAG_ARRAY},
               {L"ReferenceConfiguration", CIM_REFERENCE, L"Msvm_VirtualSystemSettingData"}},
              {{L"ResultingSystem", CIM_REFERENCE, L"Msvm_ComputerSystem"}, job}, define_system)
      .method(L"DestroySystem", {{L"AffectedSystem", CIM_REFERENCE, L"Msvm_ComputerSystem"}}, {job}, destroy_system)
      .method(L"AddResourceSettings",
              {{L"AffectedConfiguration", CIM_REFERENCE, L"Msvm_VirtualSystemSettingData"},
               {L"ResourceSettings", CIM_STRING | CIM_FLAG_ARRAY}},
              {{L"ResultingResourceSettings", CIM_REFERENCE | CIM_FLAG_ARRAY}, job}, add_resource_settings)
      .method(L"ModifyResourceSettings", {{L"ResourceSettings", CIM_STRING | CIM_FLAG_ARRAY}},
              {{L"ResultingResourceSettings", CIM_REFERENCE | CIM_FLAG_ARRAY}, job}, modify_resource_settings)
      .commit();

  ns.set_provider(L"Msvm_ComputerSystem", provide_systems);
  ns.set_provider(L"Msvm_VirtualSystemSettingData", provide_settings);
  ns.set_provider(L"Msvm_ProcessorSettingData", provide_processors);
  ns.set_provider(L"Msvm_MemorySettingData", provide_memory);
  for (const wchar_t* c : {L"Msvm_ResourceAllocationSettingData", L"Msvm_StorageAllocationSettingData",
                           L"Msvm_SyntheticEthernetPortSettingData", L"Msvm_EthernetPortAllocationSettingData"}) {
    // The provider is kept and called after this loop has ended, so it holds its own copy of the
    // class name.
    std::wstring cls = c;
    ns.set_provider(cls, [cls](cim_namespace& n, std::vector<com_ptr<cim_object>>& out) {
      provide_resources_of(n, cls, out);
    });
  }
  ns.set_provider(L"Msvm_SettingsDefineState", provide_define_state);
  ns.set_provider(L"Msvm_VirtualSystemSettingDataComponent", provide_components);
  ns.set_provider(L"Msvm_ShutdownComponent", provide_shutdown);
  ns.set_provider(L"Msvm_SystemDevice", provide_system_devices);
  ns.set_provider(L"Msvm_VirtualEthernetSwitch", provide_switches);
  ns.set_provider(L"Msvm_AllocationCapabilities", provide_capabilities);
  ns.set_provider(L"Msvm_SettingsDefineCapabilities", provide_define_capabilities);
  ns.set_provider(L"Msvm_VirtualSystemManagementService", provide_service);
}

}  // namespace

void install_hyperv_classes(wmi::repository& repo) {
  // Both namespaces get the same classes over the same files, so a machine defined through one is
  // listed in the other.
  for (const wchar_t* path : {L"root\\virtualization", L"root\\virtualization\\v2"}) {
    cim_namespace& ns = repo.ns(path);
    define_namespace(ns);
    // Passes the function, not its result, so the repository can ask again after the role folder
    // has come or gone.
    ns.set_presence(role_installed);
  }
}

}  // namespace platform::hyperv
