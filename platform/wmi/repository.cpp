#include "platform/wmi/repository.hpp"

#include <algorithm>
#include <cwctype>
#include <stdexcept>

#include "platform/host/host_identity.hpp"
#include "platform/utf.hpp"
#include "platform/wmi/object_path.hpp"
#include "platform/wmi/wql.hpp"

namespace platform::wmi {

namespace {

std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return s;
}

std::wstring normal_ns(std::wstring path) {
  for (auto& c : path)
    if (c == L'/') c = L'\\';
  while (!path.empty() && path.front() == L'\\') path.erase(path.begin());
  while (!path.empty() && path.back() == L'\\') path.pop_back();
  return path;
}

struct hosts {
  std::mutex m;
  std::shared_ptr<repository> local;
  std::map<std::wstring, std::shared_ptr<repository>> remote;  // by upper-case host
};

hosts& all_hosts() {
  static hosts h;
  return h;
}

std::wstring local_server_name() {
  std::wstring name;
  if (get_computer_name(ComputerNameNetBIOS, name) && !name.empty()) return name;
  return L"LOCALHOST";
}

std::shared_ptr<repository> make_repository(const std::wstring& server, bool providers) {
  auto r = std::make_shared<repository>(server);
  r->ns(L"root\\cimv2");
  install_builtin_classes(*r, providers);
  return r;
}

// Runs provider or handler code: an exception becomes a failure result.
template <class F>
HRESULT guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::exception&) {
    return WBEM_E_FAILED;
  }
}

}  // namespace

// ---------------------------------------------------------------- namespace

cim_namespace::cim_namespace(repository& owner, std::wstring path) : owner_(owner), path_(std::move(path)) {}

class_builder cim_namespace::define_class(const std::wstring& name, const std::wstring& superclass) {
  return class_builder(*this, name, superclass);
}

std::shared_ptr<const cim_class> cim_namespace::find_class(const std::wstring& name) const {
  std::lock_guard g(owner_.lock());
  auto it = classes_.find(upper(name));
  return it == classes_.end() ? nullptr : it->second;
}

void cim_namespace::add_class(std::shared_ptr<const cim_class> cls) {
  std::lock_guard g(owner_.lock());
  classes_[upper(cls->name)] = std::move(cls);
}

com_ptr<cim_object> cim_namespace::new_instance(const std::wstring& class_name) {
  auto cls = find_class(class_name);
  if (!cls) throw std::invalid_argument("unknown class " + wide_to_utf8(class_name));
  auto o = cim_object::make_instance(cls);
  o->set_location(owner_.server(), path_);
  return o;
}

std::wstring cim_namespace::put_instance(const com_ptr<cim_object>& instance) {
  std::lock_guard g(owner_.lock());
  if (!instance || instance->is_class() || !find_class(instance->cls().name))
    throw std::invalid_argument("not an instance of a class of this namespace");
  auto copy = instance->clone();
  copy->set_location(owner_.server(), path_);
  std::wstring rel = copy->relpath();
  if (rel.empty()) throw std::invalid_argument("an instance needs all its keys");
  for (auto& s : instances_) {
    if (same_name(s.object->relpath(), rel)) {
      s.object = copy;
      return copy->path();
    }
  }
  instances_.push_back({copy, nullptr});
  return copy->path();
}

bool cim_namespace::delete_instance(const std::wstring& path) {
  std::lock_guard g(owner_.lock());
  com_ptr<cim_object> found;
  stored* slot = nullptr;
  if (FAILED(find_instance(path, found, &slot)) || !slot) return false;
  instances_.erase(instances_.begin() + (slot - instances_.data()));
  return true;
}

void cim_namespace::set_provider(const std::wstring& class_name, instance_provider provider) {
  std::lock_guard g(owner_.lock());
  if (provider)
    providers_[upper(class_name)] = std::move(provider);
  else
    providers_.erase(upper(class_name));
}

std::wstring cim_namespace::add_job(job_advance advance, const std::wstring& job_class) {
  std::lock_guard g(owner_.lock());
  if (!find_class(L"CIM_ConcreteJob")) {
    define_job_class(*this);
  }
  auto job = new_instance(job_class);
  if (!job->cls().is_a(L"CIM_ConcreteJob")) throw std::invalid_argument("a job class derives from CIM_ConcreteJob");
  job->set(L"InstanceID", L"{" + std::to_wstring(++job_counter_) + L"}");
  job->set(L"JobState", 2u);
  job->set_location(owner_.server(), path_);
  std::wstring path = job->path();
  instances_.push_back({job, std::move(advance)});
  return path;
}

void cim_namespace::collect(const cim_class& cls, std::vector<com_ptr<cim_object>>& out, bool copies) {
  for (const auto& s : instances_)
    if (s.object->cls().is_a(cls.name)) out.push_back(copies ? s.object->clone() : s.object);
  // Copy the list: a provider may define classes or install providers.
  auto providers = providers_;
  for (const auto& [name, provider] : providers) {
    auto pc = find_class(name);
    if (!pc || !pc->is_a(cls.name)) continue;
    std::vector<com_ptr<cim_object>> made;
    provider(*this, made);
    for (auto& o : made) {
      if (!o || o->is_class()) continue;
      o->set_location(owner_.server(), path_);
      out.push_back(o);
    }
  }
}

HRESULT cim_namespace::instances_of(const std::wstring& class_name, std::vector<com_ptr<cim_object>>& out) {
  std::lock_guard g(owner_.lock());
  out.clear();
  auto cls = find_class(class_name);
  if (!cls) return WBEM_E_INVALID_CLASS;
  return guarded([&] {
    collect(*cls, out, true);
    return WBEM_S_NO_ERROR;
  });
}

HRESULT cim_namespace::find_instance(const std::wstring& text, com_ptr<cim_object>& out, stored** slot,
                                     provided_cache* cache) {
  if (slot) *slot = nullptr;
  object_path p;
  HRESULT hr = parse_object_path(text, p);
  if (FAILED(hr)) return hr;
  if (!p.ns.empty() && !same_name(normal_ns(p.ns), path_)) {
    cim_namespace* other = owner_.find_namespace(p.ns);
    if (!other) return WBEM_E_INVALID_NAMESPACE;
    return other->find_instance(text, out, slot);  // (another namespace: no cache)
  }
  auto cls = find_class(p.cls);
  if (!cls) return WBEM_E_INVALID_CLASS;
  if (!p.names_instance()) return WBEM_E_INVALID_OBJECT_PATH;
  auto matches = [&](const cim_object& o) {
    if (!o.cls().is_a(p.cls)) return false;
    if (p.singleton) return !o.cls().has_keys();
    for (const auto& [name, value] : p.keys) {
      int index = -1;
      if (name.empty()) {
        for (std::size_t i = 0; i < o.cls().properties.size(); ++i)
          if (o.cls().properties[i].key) index = static_cast<int>(i);
      } else {
        index = o.cls().find_property(name);
      }
      if (index < 0) return false;
      const property_def& prop = o.cls().properties[static_cast<std::size_t>(index)];
      const VARIANT* stored_value = o.value(prop.name);
      if (!stored_value || !value_equals(prop, *stored_value, value)) return false;
    }
    return true;
  };
  for (auto& s : instances_) {
    if (matches(*s.object)) {
      out = s.object;
      if (slot) *slot = &s;
      return WBEM_S_NO_ERROR;
    }
  }
  std::vector<com_ptr<cim_object>> own;
  std::vector<com_ptr<cim_object>>* provided = &own;
  bool fresh = true;
  if (cache) {
    auto [it, inserted] = cache->try_emplace(upper(p.cls));
    provided = &it->second;
    fresh = inserted;
  }
  if (fresh) {
    hr = guarded([&] {
      auto providers = providers_;
      for (const auto& [name, provider] : providers) {
        auto pc = find_class(name);
        if (pc && (pc->is_a(p.cls) || cls->is_a(pc->name))) provider(*this, *provided);
      }
      return WBEM_S_NO_ERROR;
    });
    if (FAILED(hr)) {
      if (cache) cache->erase(upper(p.cls));
      return hr;
    }
  }
  for (auto& o : *provided) {
    if (o && !o->is_class() && matches(*o)) {
      o->set_location(owner_.server(), path_);
      out = o;
      return WBEM_S_NO_ERROR;
    }
  }
  return WBEM_E_NOT_FOUND;
}

HRESULT cim_namespace::get_object(const std::wstring& text, com_ptr<cim_object>& out) {
  std::lock_guard g(owner_.lock());
  out.reset();
  object_path p;
  HRESULT hr = parse_object_path(text, p);
  if (FAILED(hr)) return hr;
  if (!p.names_instance()) {
    cim_namespace* where = this;
    if (!p.ns.empty() && !(where = owner_.find_namespace(p.ns))) return WBEM_E_INVALID_NAMESPACE;
    auto cls = where->find_class(p.cls);
    if (!cls) return WBEM_E_NOT_FOUND;
    out = cim_object::make_class(cls);
    out->set_location(owner_.server(), where->path());
    return WBEM_S_NO_ERROR;
  }
  com_ptr<cim_object> found;
  stored* slot = nullptr;
  hr = find_instance(text, found, &slot);
  if (FAILED(hr)) return hr;
  if (slot && slot->advance) {
    hr = guarded([&] {
      slot->advance(*slot->object);
      return WBEM_S_NO_ERROR;
    });
    if (FAILED(hr)) return hr;
  }
  out = found->clone();
  return WBEM_S_NO_ERROR;
}

bool cim_namespace::refers_to(const VARIANT& ref, const std::wstring& relpath, provided_cache* cache) {
  if (ref.vt != VT_BSTR) return false;
  com_ptr<cim_object> target;
  if (FAILED(find_instance(bstr_to_wide(ref.bstrVal), target, nullptr, cache))) return false;
  return same_name(target->relpath(), relpath);
}

HRESULT cim_namespace::query(const std::wstring& text, std::vector<com_ptr<cim_object>>& out) {
  std::lock_guard g(owner_.lock());
  out.clear();
  wql_query q;
  HRESULT hr = parse_wql(text, q);
  if (FAILED(hr)) return hr;
  if (q.k == wql_query::select) {
    auto cls = find_class(q.cls);
    if (!cls) return WBEM_E_INVALID_CLASS;
    for (const auto& c : q.where)
      if (cls->find_property(c.property) < 0) return WBEM_E_INVALID_QUERY;
    std::vector<com_ptr<cim_object>> all;
    hr = guarded([&] {
      collect(*cls, all, true);
      return WBEM_S_NO_ERROR;
    });
    if (FAILED(hr)) return hr;
    for (auto& o : all) {
      bool ok = true;
      for (const auto& c : q.where) {
        int i = o->cls().find_property(c.property);
        const VARIANT* v = o->value(c.property);
        if (i < 0 || !v || !value_equals(o->cls().properties[static_cast<std::size_t>(i)], *v, c.literal)) {
          ok = false;
          break;
        }
      }
      if (ok) out.push_back(o);
    }
    return WBEM_S_NO_ERROR;
  }
  // ASSOCIATORS OF {path}
  std::shared_ptr<const cim_class> result_cls, assoc_cls;
  if (!q.result_class.empty() && !(result_cls = find_class(q.result_class))) return WBEM_E_INVALID_CLASS;
  if (!q.assoc_class.empty() && !(assoc_cls = find_class(q.assoc_class))) return WBEM_E_INVALID_CLASS;
  com_ptr<cim_object> source;
  hr = find_instance(q.source_path, source, nullptr);
  if (FAILED(hr)) return hr;
  std::wstring source_rel = source->relpath();
  std::vector<com_ptr<cim_object>> links;
  hr = guarded([&] {
    for (const auto& [name, cls] : std::map<std::wstring, std::shared_ptr<const cim_class>>(classes_)) {
      // Each association class once, through the classes without an
      // association superclass (collect includes subclasses).
      if (!cls->association || (assoc_cls && !cls->is_a(assoc_cls->name))) continue;
      bool base = true;
      for (const auto& d : cls->derivation) {
        auto dc = find_class(d);
        if (dc && dc->association && (!assoc_cls || dc->is_a(assoc_cls->name))) base = false;
      }
      if (base) collect(*cls, links, false);
    }
    return WBEM_S_NO_ERROR;
  });
  if (FAILED(hr)) return hr;
  std::vector<std::wstring> seen;
  provided_cache cache;
  for (const auto& link : links) {
    const auto& props = link->cls().properties;
    std::vector<bool> is_source(props.size(), false);
    bool linked = false;
    for (std::size_t i = 0; i < props.size(); ++i) {
      if ((props[i].type & ~CIM_FLAG_ARRAY) != CIM_REFERENCE || (props[i].type & CIM_FLAG_ARRAY)) continue;
      const VARIANT* v = link->value(props[i].name);
      if (v && refers_to(*v, source_rel, &cache)) is_source[i] = linked = true;
    }
    if (!linked) continue;
    for (std::size_t i = 0; i < props.size(); ++i) {
      if (props[i].type != CIM_REFERENCE || is_source[i]) continue;
      const VARIANT* v = link->value(props[i].name);
      if (!v || v->vt != VT_BSTR) continue;
      com_ptr<cim_object> target;
      if (FAILED(find_instance(bstr_to_wide(v->bstrVal), target, nullptr, &cache))) continue;
      if (result_cls && !target->cls().is_a(result_cls->name)) continue;
      std::wstring rel = upper(target->relpath());
      if (std::find(seen.begin(), seen.end(), rel) != seen.end()) continue;
      seen.push_back(rel);
      out.push_back(target->clone());
    }
  }
  return WBEM_S_NO_ERROR;
}

HRESULT cim_namespace::exec_method(const std::wstring& text, const std::wstring& method, cim_object* in,
                                   com_ptr<cim_object>& out) {
  std::lock_guard g(owner_.lock());
  out.reset();
  object_path p;
  HRESULT hr = parse_object_path(text, p);
  if (FAILED(hr)) return hr;
  auto cls = find_class(p.cls);
  if (!cls) return WBEM_E_INVALID_CLASS;
  com_ptr<cim_object> target;
  if (p.names_instance()) {
    hr = find_instance(text, target, nullptr);
    if (FAILED(hr)) return hr;
  }
  const method_def* m = (target ? target->cls() : *cls).find_method(method);
  if (!m) return WBEM_E_INVALID_METHOD;
  if (!m->handler) return WBEM_E_NOT_SUPPORTED;
  auto result = cim_object::make_instance(m->out);
  method_call call{*this, text, target.get(), in, *result};
  hr = guarded([&] { return m->handler(call); });
  if (FAILED(hr)) return hr;
  out = result;
  return hr;
}

// ---------------------------------------------------------------- repository

repository::repository(std::wstring server) : server_(std::move(server)) {}

repository& repository::local() { return *acquire(L"."); }

bool repository::is_local_host(const std::wstring& host) {
  if (host.empty() || host == L"." || same_name(host, L"localhost") || host == L"127.0.0.1" || host == L"::1")
    return true;
  std::wstring name;
  if (get_computer_name(ComputerNameNetBIOS, name) && same_name(name, host)) return true;
  if (get_computer_name(ComputerNameDnsHostname, name) && same_name(name, host)) return true;
  if (get_computer_name(ComputerNameDnsFullyQualified, name) && same_name(name, host)) return true;
  return false;
}

std::shared_ptr<repository> repository::acquire(const std::wstring& host) {
  hosts& h = all_hosts();
  if (is_local_host(host)) {
    std::lock_guard g(h.m);
    if (!h.local) h.local = make_repository(local_server_name(), true);
    return h.local;
  }
  std::lock_guard g(h.m);
  auto it = h.remote.find(upper(host));
  return it == h.remote.end() ? nullptr : it->second;
}

repository& repository::remote(const std::wstring& host) {
  hosts& h = all_hosts();
  std::lock_guard g(h.m);
  auto& slot = h.remote[upper(host)];
  if (!slot) slot = make_repository(host, false);
  return *slot;
}

repository* repository::find_remote(const std::wstring& host) {
  hosts& h = all_hosts();
  std::lock_guard g(h.m);
  auto it = h.remote.find(upper(host));
  return it == h.remote.end() ? nullptr : it->second.get();
}

void repository::reset() {
  hosts& h = all_hosts();
  std::lock_guard g(h.m);
  h.remote.clear();
  h.local.reset();
}

cim_namespace* repository::find_namespace(const std::wstring& path) {
  std::lock_guard g(m_);
  auto it = namespaces_.find(upper(normal_ns(path)));
  return it == namespaces_.end() || !it->second->present() ? nullptr : it->second.get();
}

cim_namespace& repository::ns(const std::wstring& path) {
  std::lock_guard g(m_);
  std::wstring p = normal_ns(path);
  if (p.empty()) throw std::invalid_argument("empty namespace path");
  cim_namespace* last = nullptr;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = p.find(L'\\', pos);
    std::wstring prefix = p.substr(0, end);
    auto& slot = namespaces_[upper(prefix)];
    if (!slot) slot = std::make_unique<cim_namespace>(*this, prefix);
    last = slot.get();
    if (end == std::wstring::npos) break;
    pos = end + 1;
  }
  return *last;
}

void repository::require_credentials(const std::wstring& domain, const std::wstring& user,
                                     const std::wstring& password) {
  std::lock_guard g(m_);
  cred_domain_ = domain;
  cred_user_ = user;
  cred_password_ = password;
}

bool repository::accepts_identity(const std::wstring& domain, const std::wstring& user,
                                  const std::wstring& password) const {
  std::lock_guard g(m_);
  if (cred_user_.empty() || !same_name(user, cred_user_) || password != cred_password_) return false;
  if (domain.empty() || same_name(domain, cred_domain_)) return true;
  return cred_domain_.empty() && same_name(domain, server_);
}

bool repository::accepts(const std::wstring& user, const std::wstring& password) const {
  std::wstring domain, name = user;
  if (auto slash = user.find(L'\\'); slash != std::wstring::npos) {
    domain = user.substr(0, slash);
    name = user.substr(slash + 1);
  } else if (auto at = user.find(L'@'); at != std::wstring::npos) {
    name = user.substr(0, at);
    domain = user.substr(at + 1);
  }
  return accepts_identity(domain, name, password);
}

std::size_t repository::record_connection(const connection_record& r) {
  std::lock_guard g(m_);
  connections_.push_back(r);
  return connections_.size() - 1;
}

void repository::update_connection(std::size_t index, const connection_record& r) {
  std::lock_guard g(m_);
  if (index < connections_.size()) connections_[index] = r;
}

std::vector<connection_record> repository::connections() const {
  std::lock_guard g(m_);
  return connections_;
}

job_advance job_script(std::vector<job_step> steps) {
  if (steps.empty()) throw std::invalid_argument("a job script needs a step");
  auto next = std::make_shared<std::size_t>(0);
  return [steps = std::move(steps), next](cim_object& job) {
    const job_step& s = steps[std::min(*next, steps.size() - 1)];
    ++*next;
    job.set(L"JobState", static_cast<std::uint64_t>(s.state));
    if (s.error_code)
      job.set(L"ErrorCode", static_cast<std::uint64_t>(*s.error_code));
    else
      job.set_null(L"ErrorCode");
    if (s.description)
      job.set(L"ErrorDescription", *s.description);
    else
      job.set_null(L"ErrorDescription");
  };
}

}  // namespace platform::wmi
