// The CIM repository of this machine and of the fake remote hosts tests set
// up: namespaces holding classes, stored instances, providers that compute
// instances on demand, method handlers and jobs.
//
// A component that brings a management class registers it once, before the
// first connection that needs it (each repository is made with the built-in
// classes of builtin_classes.cpp; repository::reset() rebuilds them):
//
//   auto& ns = platform::wmi::repository::local().ns(L"root\\virtualization\\v2");
//   ns.define_class(L"Msvm_Thing").key(L"Name", CIM_STRING).property(L"Size", CIM_UINT64)
//       .method(L"Grow", {{L"By", CIM_UINT64}}, {{L"Job", CIM_REFERENCE}}, grow_handler)
//       .commit();
//   ns.set_provider(L"Msvm_Thing", [](cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
//     out.push_back(ns.new_instance(L"Msvm_Thing"));
//     out.back()->set(L"Name", L"a").set(L"Size", std::uint64_t{1} << 40);
//   });
//
// A provider answers every query, path lookup and association of its class;
// stored instances (put_instance) are answered beside it. A handler that
// starts asynchronous work adds a job (add_job) and returns 4096 with the
// job's path in the out-parameter "Job".
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/wmi/cim_object.hpp"

namespace platform::wmi {

class repository;

using instance_provider = std::function<void(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out)>;
// Runs on the stored job each time it is fetched by path, before the copy
// is handed out: this is how a job moves on.
using job_advance = std::function<void(cim_object& job)>;

class cim_namespace {
 public:
  cim_namespace(repository& owner, std::wstring path);
  const std::wstring& path() const { return path_; }
  repository& owner() { return owner_; }

  class_builder define_class(const std::wstring& name, const std::wstring& superclass = {});
  std::shared_ptr<const cim_class> find_class(const std::wstring& name) const;
  void add_class(std::shared_ptr<const cim_class> cls);

  // A new instance of a class with every property null; throws
  // std::invalid_argument for an unknown class.
  com_ptr<cim_object> new_instance(const std::wstring& class_name);
  // Stores a copy of an instance (replacing one with the same keys) and
  // returns its __PATH; throws std::invalid_argument while a key is null.
  std::wstring put_instance(const com_ptr<cim_object>& instance);
  // Removes a stored instance; false when there is none.
  bool delete_instance(const std::wstring& path);
  // Installs (or, with an empty function, removes) the provider of a class.
  void set_provider(const std::wstring& class_name, instance_provider provider);
  // A namespace that exists only while present() answers true (a role of
  // the machine that can come and go); without it the namespace always is.
  void set_presence(std::function<bool()> present) { present_ = std::move(present); }
  bool present() const { return !present_ || present_(); }
  // Stores a job of the class (CIM_ConcreteJob unless named; defined here
  // when missing) with JobState 2 (New), and returns its __PATH.
  std::wstring add_job(job_advance advance, const std::wstring& job_class = L"CIM_ConcreteJob");

  // What the services ask.
  HRESULT get_object(const std::wstring& path, com_ptr<cim_object>& out);
  HRESULT query(const std::wstring& wql, std::vector<com_ptr<cim_object>>& out);
  HRESULT exec_method(const std::wstring& path, const std::wstring& method, cim_object* in,
                      com_ptr<cim_object>& out);
  // Every instance of the class and its subclasses (copies).
  HRESULT instances_of(const std::wstring& class_name, std::vector<com_ptr<cim_object>>& out);

 private:
  struct stored {
    com_ptr<cim_object> object;
    job_advance advance;
  };
  void collect(const cim_class& cls, std::vector<com_ptr<cim_object>>& out, bool copies);
  // What the providers made for a class, kept for one query that resolves
  // many references (the state does not change within a query).
  using provided_cache = std::map<std::wstring, std::vector<com_ptr<cim_object>>>;
  HRESULT find_instance(const std::wstring& path, com_ptr<cim_object>& out, stored** slot,
                        provided_cache* cache = nullptr);
  bool refers_to(const VARIANT& ref, const std::wstring& relpath, provided_cache* cache = nullptr);

  repository& owner_;
  std::wstring path_;
  std::map<std::wstring, std::shared_ptr<const cim_class>> classes_;  // by upper-case name
  std::vector<stored> instances_;
  std::map<std::wstring, instance_provider> providers_;  // by upper-case class name
  std::uint64_t job_counter_ = 0;
  std::function<bool()> present_;
};

// One connection made to a host, with the proxy security set on it.
struct connection_record {
  std::wstring host;
  std::wstring ns;
  std::wstring user;  // as given to ConnectServer; empty for the caller's identity
  bool password_given = false;
  // Set by CoSetProxyBlanket.
  bool blanket_set = false;
  DWORD authn_level = 0, imp_level = 0;
  bool identity_given = false;
  std::wstring identity_user, identity_domain;
};

class repository {
 public:
  explicit repository(std::wstring server);
  // This machine: ".", "localhost", 127.0.0.1, ::1 or its own computer name.
  static repository& local();
  // A fake remote host, made (with the built-in classes, no providers) on
  // first use; find_remote does not make one.
  static repository& remote(const std::wstring& host);
  static repository* find_remote(const std::wstring& host);
  // The repository a host name stands for, or null for an unknown remote;
  // the connection keeps it alive across reset().
  static std::shared_ptr<repository> acquire(const std::wstring& host);
  static bool is_local_host(const std::wstring& host);
  // Drops every remote host and rebuilds this machine's repository (tests).
  static void reset();

  const std::wstring& server() const { return server_; }
  // The namespace at a path ("root\cimv2", any case), made with its parents
  // when create is set; null when missing and not made.
  // A namespace that is not present (set_presence) is missing.
  cim_namespace* find_namespace(const std::wstring& path);
  cim_namespace& ns(const std::wstring& path);

  // A remote host accepts these credentials; until they are set it accepts
  // only the caller's own identity.
  void require_credentials(const std::wstring& domain, const std::wstring& user, const std::wstring& password);
  // Whether a user text ("domain\user", "user") and password log on here.
  bool accepts(const std::wstring& user, const std::wstring& password) const;
  bool accepts_identity(const std::wstring& domain, const std::wstring& user, const std::wstring& password) const;
  bool requires_credentials() const { return !cred_user_.empty(); }

  std::size_t record_connection(const connection_record& r);
  void update_connection(std::size_t index, const connection_record& r);
  std::vector<connection_record> connections() const;

  std::recursive_mutex& lock() { return m_; }

 private:
  mutable std::recursive_mutex m_;
  std::wstring server_;
  std::map<std::wstring, std::unique_ptr<cim_namespace>> namespaces_;  // by upper-case path
  std::wstring cred_domain_, cred_user_, cred_password_;
  std::vector<connection_record> connections_;
};

// One step of a scripted job: the state and, for the end, the error code
// and description it reports.
struct job_step {
  std::uint32_t state;
  std::optional<std::uint32_t> error_code = {};  // null when not given
  std::optional<std::wstring> description = {};
};
// An advance function that applies the steps one per fetch; the last step
// stays.
job_advance job_script(std::vector<job_step> steps);

// Defines CIM_ConcreteJob in a namespace (the class every job derives from).
void define_job_class(cim_namespace& ns);
// Defines the built-in classes (CIM_ConcreteJob, Win32_OperatingSystem,
// Win32_ComputerSystemProduct) in root\cimv2 of a repository, with the
// providers that read this machine when providers is set.
void install_builtin_classes(repository& repo, bool providers);

}  // namespace platform::wmi
