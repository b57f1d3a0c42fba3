/*
 * Checks the COM automation functions, the WQL and object path parsers, and the repository of
 * classes and instances, the last through its own C++ interface and through IWbemLocator and
 * IWbemServices. The automation and parser tests mostly run tables of inputs against expected
 * results and need no repository content. The repository tests share a fixture that rebuilds a
 * small namespace of disks, a volume and one link between them before each test and resets the
 * repository afterwards. The paths returned when those instances are stored serve later as
 * reference values, query sources and expected text.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/com/automation.hpp"
#include "platform/wmi/object_path.hpp"
#include "platform/wmi/repository.hpp"
#include "platform/wmi/wql.hpp"

using namespace platform;
using namespace platform::wmi;

namespace {

// COM initialisation belongs to a thread, so the test runs in a new one that starts uninitialised
// and leaves the runner's own thread alone. A failed ASSERT inside the lambda ends only the
// lambda.
TEST(com_apartment, initialisation_results_and_class_table) {
  std::thread([] {
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, &p),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    // A well-formed class id that is not in the class table. It is tried after initialisation,
    // because before that the missing apartment is reported instead.
    constexpr CLSID unknown = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
    ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, &p), S_OK);
    static_cast<IWbemLocator*>(p)->Release();
    // Two calls balance the three above: S_FALSE still counts as an initialisation, while
    // RPC_E_CHANGED_MODE does not. Only at a count of zero can the thread enter the other kind of
    // apartment, as the next lines do.
    CoUninitialize();
    CoUninitialize();
    EXPECT_FALSE(com_initialized());
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
  }).join();
}

TEST(com_automation, variant_change_type_subset) {
  struct row {
    const char* what;
    variant from;
    VARTYPE to;
    HRESULT hr;
    std::wstring text;  // the result as text, when it converted
  };
  // The limits are tried from both sides: 18446744073709551615 is 2^64-1 and fits VT_UI8, one more
  // overflows. A negative int32 does not fit a uint32, but true does convert: VARIANT_TRUE is -1,
  // and its bits read as 32 unsigned ones give 4294967295.
  row rows[] = {
      {"decimal text to uint64", variant::text(L"18446744073709551615"), VT_UI8, S_OK, L"18446744073709551615"},
      {"text with spaces to uint32", variant::text(L" 42 "), VT_UI4, S_OK, L"42"},
      {"negative text to uint32", variant::text(L"-1"), VT_UI4, DISP_E_OVERFLOW, L""},
      {"too large for uint64", variant::text(L"18446744073709551616"), VT_UI8, DISP_E_OVERFLOW, L""},
      {"not a number", variant::text(L"12abc"), VT_I4, DISP_E_TYPEMISMATCH, L""},
      {"negative int32 to uint32", variant::of_i4(-1), VT_UI4, DISP_E_OVERFLOW, L""},
      {"large uint32 to int32", variant::of_ui4(0x80000000u), VT_I4, DISP_E_OVERFLOW, L""},
      {"int32 to uint16", variant::of_i4(65535), VT_UI2, S_OK, L"65535"},
      {"int32 to text", variant::of_i4(-7), VT_BSTR, S_OK, L"-7"},
      {"true as text", variant::text(L"TRUE"), VT_BOOL, S_OK, L"-1"},
      {"number to bool", variant::of_i4(5), VT_BOOL, S_OK, L"-1"},
      {"true to uint32", variant::of_bool(true), VT_UI4, S_OK, L"4294967295"},
      {"null", variant::null(), VT_I4, DISP_E_TYPEMISMATCH, L""},
      {"empty to int", variant(), VT_I4, S_OK, L"0"},
  };
  for (auto& r : rows) {
    variant out;
    EXPECT_EQ(VariantChangeType(&out, &r.from, 0, r.to), r.hr) << r.what;
    // A failed conversion must leave the destination empty, so a caller cannot take a half-made
    // value for a result.
    if (r.hr != S_OK) {
      EXPECT_EQ(out.vt, VT_EMPTY) << r.what;
      continue;
    }
    EXPECT_EQ(out.vt, r.to) << r.what;
    // Converting the result once more to text lets one column check every target type. A true
    // boolean therefore appears as -1.
    variant text;
    ASSERT_EQ(VariantChangeType(&text, &out, 0, VT_BSTR), S_OK) << r.what;
    EXPECT_EQ(bstr_to_wide(text.bstrVal), r.text) << r.what;
  }
  // In place: the source becomes the result.
  variant v = variant::text(L"123");
  // Source and destination are the same VARIANT, so the text has to be read before the number
  // takes its place.
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_UI4), S_OK);
  EXPECT_EQ(v.vt, VT_UI4);
  EXPECT_EQ(v.ulVal, 123u);
}

TEST(com_automation, safe_arrays_copy_deeply_and_check_bounds) {
  // Lower bound 0 and two elements, so 0 and 1 are the valid indices and 2 is the first one
  // refused.
  SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, 2);
  ASSERT_NE(a, nullptr);
  for (LONG i = 0; i < 2; ++i) {
    bstr b(i ? L"second" : L"first");
    // For VT_BSTR the string pointer itself is passed, not its address. The array stores its own
    // copy, so b can free its string at the end of each pass.
    ASSERT_EQ(SafeArrayPutElement(a, &i, b.get()), S_OK);
  }
  LONG past = 2;
  EXPECT_EQ(SafeArrayPutElement(a, &past, nullptr), DISP_E_BADINDEX);
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(a, &copy), S_OK);
  // The original goes first: if the copy shared its strings, the read below would touch freed
  // memory.
  ASSERT_EQ(SafeArrayDestroy(a), S_OK);
  LONG one = 1;
  BSTR out = nullptr;
  ASSERT_EQ(SafeArrayGetElement(copy, &one, &out), S_OK);
  EXPECT_EQ(bstr_to_wide(out), L"second");
  EXPECT_EQ(SysStringLen(out), 6u);
  // A BSTR holds two bytes per character whatever the width of wchar_t, so the 6 characters of
  // "second" are 12 bytes.
  EXPECT_EQ(SysStringByteLen(out), 12u);
  // SafeArrayGetElement hands out a fresh string that belongs to the caller; destroying the array
  // does not free it.
  SysFreeString(out);
  EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
}

TEST(wmi_text, wql_subset_table) {
  struct row {
    const wchar_t* text;
    bool ok;
  } rows[] = {
      {L"SELECT * FROM Win32_Volume", true},
      {L"select * from Win32_DiskDrive Where Index=3", true},
      {L"Select * from Msvm_AllocationCapabilities WHERE ResourceType = 31 AND ResourceSubType = 'x'", true},
      {L"SELECT * FROM Win32_Volume WHERE DeviceID = '\\\\\\\\?\\\\Volume{1}\\\\'", true},
      {L"ASSOCIATORS OF {Win32_X.Name=\"a}b\"} WHERE RESULTCLASS=Y ASSOCCLASS=Z", true},
      {L"ASSOCIATORS OF {Win32_X=@}", true},
      {L"SELECT Name FROM Win32_X", false},
      {L"SELECT * FROM", false},
      {L"SELECT * FROM X WHERE A = 'open", false},
      {L"SELECT * FROM X WHERE A = 1 OR B = 2", false},
      {L"SELECT * FROM X WHERE A > 1", false},
      {L"SELECT * FROM X; DELETE", false},
      {L"DELETE FROM X", false},
      {L"ASSOCIATORS OF {X=@} WHERE ROLE=Y", false},
      {L"ASSOCIATORS OF {X.a=\"}", false},
  };
  // Only success or failure is compared, so a row does not pin down which error a refused query
  // gives.
  for (const auto& r : rows) {
    wql_query q;
    EXPECT_EQ(SUCCEEDED(parse_wql(r.text, q)), r.ok) << std::string(r.text, r.text + std::wcslen(r.text));
  }
  wql_query q;
  // Two layers of escapes: after the C++ compiler the literal reads \\\\?\\V\'x\", and the WQL
  // parser then reduces it to \\?\V'x". The number is read back as a 64-bit value.
  ASSERT_EQ(parse_wql(L"SELECT * FROM Win32_Volume WHERE DeviceID = '\\\\\\\\?\\\\V\\'x\\\"' AND Index=-3", q), S_OK);
  ASSERT_EQ(q.where.size(), 2u);
  EXPECT_EQ(bstr_to_wide(q.where[0].literal.bstrVal), L"\\\\?\\V'x\"");
  EXPECT_EQ(q.where[1].literal.llVal, -3);
  // The two class conditions come in the opposite order to the table's row, and the closing brace
  // inside the quoted name must not end the source path. The same q is reused, so this parse has
  // to replace what the last one left.
  ASSERT_EQ(parse_wql(L"ASSOCIATORS OF {Win32_X.Name=\"a}b\"} WHERE ASSOCCLASS = Z RESULTCLASS = Y", q), S_OK);
  EXPECT_EQ(q.source_path, L"Win32_X.Name=\"a}b\"");
  EXPECT_EQ(q.result_class, L"Y");
  EXPECT_EQ(q.assoc_class, L"Z");
}

TEST(wmi_text, object_paths) {
  object_path p;
  // The key value contains an escaped quote and a colon. Neither may end the value or be taken for
  // the colon between namespace and class.
  ASSERT_EQ(parse_object_path(L"\\\\HOST\\root\\cimv2:Win32_X.Name=\"a\\\"b:c\",Index=3", p), S_OK);
  EXPECT_EQ(p.server, L"HOST");
  EXPECT_EQ(p.ns, L"root\\cimv2");
  EXPECT_EQ(p.cls, L"Win32_X");
  ASSERT_EQ(p.keys.size(), 2u);
  EXPECT_EQ(bstr_to_wide(p.keys[0].second.bstrVal), L"a\"b:c");
  EXPECT_EQ(p.keys[1].second.llVal, 3);
  // The dots of a server address must not be taken for the dot that starts the keys.
  ASSERT_EQ(parse_object_path(L"\\\\10.0.0.1\\root\\cimv2:Win32_X=@", p), S_OK);
  EXPECT_EQ(p.server, L"10.0.0.1");
  EXPECT_TRUE(p.singleton);
  ASSERT_EQ(parse_object_path(L"Win32_X", p), S_OK);
  // A bare class path names no instance, even though p held a singleton path just before.
  EXPECT_FALSE(p.names_instance());
  // In turn: nothing at all, no class, no value, an unclosed quote, no key name, a space in the
  // class name, and an empty server name.
  for (const wchar_t* bad : {L"", L".Name=1", L"X.Name=", L"X.Name=\"open", L"X.=1", L"X Y", L"\\\\\\root:X"})
    EXPECT_EQ(parse_object_path(bad, p), WBEM_E_INVALID_OBJECT_PATH) << std::string(bad, bad + std::wcslen(bad));
}

// Gives each test three disks and one volume, with only Disk1 linked to the volume, so association
// queries have both a hit and a miss to find.
class repository_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The repository is shared by the whole process, so state left by other tests is dropped
    // before the namespace is looked up.
    repository::reset();
    ns_ = &repository::local().ns(L"root\\test");
    ns_->define_class(L"T_Disk")
        .key(L"Name", CIM_STRING)
        .property(L"Index", CIM_UINT32)
        .property(L"Size", CIM_UINT64)
        .property(L"Flags", CIM_UINT16 | CIM_FLAG_ARRAY)
        .commit();
    ns_->define_class(L"T_Volume").key(L"DeviceID", CIM_STRING).commit();
    // Both references are keys, so a link is identified by the pair of objects it joins.
    ns_->define_class(L"T_DiskToVolume")
        .key(L"Disk", CIM_REFERENCE, L"T_Disk")
        .key(L"Volume", CIM_REFERENCE, L"T_Volume")
        .association()
        .commit();
    for (int i = 0; i < 3; ++i) {
      auto d = ns_->new_instance(L"T_Disk");
      // The sizes are 2^40, 2^41 and 2^42, all too large for 32 bits, so a comparison that cut
      // them short could not pass unnoticed.
      d->set(L"Name", L"Disk" + std::to_wstring(i)).set(L"Index", i).set(L"Size", std::uint64_t{1} << (40 + i));
      disks_.push_back(ns_->put_instance(d));
    }
    auto v = ns_->new_instance(L"T_Volume");
    v->set(L"DeviceID", L"\\\\?\\Volume{1}\\");
    volume_ = ns_->put_instance(v);
    auto link = ns_->new_instance(L"T_DiskToVolume");
    link->set(L"Disk", disks_[1]).set(L"Volume", volume_);
    ns_->put_instance(link);
  }
  void TearDown() override { repository::reset(); }

  // Runs a query and reduces each object to its Name, or to its DeviceID where the class has no
  // Name, keeping the order of the results. An object without that value yields "?"; a failed
  // query is reported but does not stop the test.
  std::vector<std::wstring> names(const std::wstring& wql) {
    std::vector<com_ptr<cim_object>> out;
    EXPECT_EQ(ns_->query(wql, out), S_OK) << std::string(wql.begin(), wql.end());
    std::vector<std::wstring> n;
    for (auto& o : out) n.push_back(o->text(o->cls().find_property(L"Name") >= 0 ? L"Name" : L"DeviceID").value_or(L"?"));
    return n;
  }

  cim_namespace* ns_ = nullptr;
  // Full paths as put_instance returned them; the entry at i belongs to the disk whose Index is i.
  std::vector<std::wstring> disks_;
  std::wstring volume_;
};

TEST_F(repository_test, queries_with_conditions_and_associations) {
  EXPECT_EQ(names(L"SELECT * FROM T_Disk"), (std::vector<std::wstring>{L"Disk0", L"Disk1", L"Disk2"}));
  // Keywords, class and property names, and the compared string all ignore case.
  EXPECT_EQ(names(L"select * from t_disk where name = 'DISK1'"), (std::vector<std::wstring>{L"Disk1"}));
  EXPECT_EQ(names(L"SELECT * FROM T_Disk WHERE Index=2 AND Name='Disk2'"), (std::vector<std::wstring>{L"Disk2"}));
  // 2199023255552 is 2^41, the Size given to the disk with i = 1.
  EXPECT_EQ(names(L"SELECT * FROM T_Disk WHERE Size = 2199023255552"), (std::vector<std::wstring>{L"Disk1"}));
  EXPECT_TRUE(names(L"SELECT * FROM T_Disk WHERE Index=2 AND Name='Disk1'").empty());
  EXPECT_EQ(names(L"SELECT * FROM T_Volume WHERE DeviceID = '\\\\\\\\?\\\\Volume{1}\\\\'"),
            (std::vector<std::wstring>{L"\\\\?\\Volume{1}\\"}));
  EXPECT_EQ(names(L"ASSOCIATORS OF {" + disks_[1] + L"} WHERE RESULTCLASS=T_Volume ASSOCCLASS=T_DiskToVolume"),
            (std::vector<std::wstring>{L"\\\\?\\Volume{1}\\"}));
  // The link is followed from its other end, and without any class condition.
  EXPECT_EQ(names(L"ASSOCIATORS OF {" + volume_ + L"}"), (std::vector<std::wstring>{L"Disk1"}));
  // Disk0 exists but has no link, which gives an empty result; a source object that does not exist
  // is an error, as checked below.
  EXPECT_TRUE(names(L"ASSOCIATORS OF {T_Disk.Name=\"Disk0\"} WHERE ASSOCCLASS=T_DiskToVolume").empty());

  std::vector<com_ptr<cim_object>> out;
  EXPECT_EQ(ns_->query(L"SELECT * FROM T_Nothing", out), WBEM_E_INVALID_CLASS);
  EXPECT_EQ(ns_->query(L"SELECT * FROM T_Disk WHERE Colour = 1", out), WBEM_E_INVALID_QUERY);
  EXPECT_EQ(ns_->query(L"ASSOCIATORS OF {T_Disk.Name=\"None\"}", out), WBEM_E_NOT_FOUND);
}

TEST_F(repository_test, values_are_kept_as_clients_receive_them) {
  auto d = ns_->new_instance(L"T_Disk");
  variant v = variant::of_i2(-1);  // a uint16 handed over in the signed kind of its width
  SAFEARRAY* a = SafeArrayCreateVector(VT_I2, 0, 2);
  for (LONG i = 0; i < 2; ++i) {
    std::int16_t e = i ? -1 : 7;
    SafeArrayPutElement(a, &i, &e);
  }
  variant arr = variant::adopt_array(a);
  ASSERT_EQ(d->Put(L"Flags", 0, &arr, 0), S_OK);
  variant big = variant::of_i4(-2);
  // A signed value of the property's own width is kept by its bits: -2 becomes 2^32 - 2 =
  // 4294967294. The 64-bit -5 in the table below is refused instead.
  ASSERT_EQ(d->Put(L"Index", 0, &big, CIM_UINT32), S_OK);
  variant size = variant::text(L"18446744073709551615");
  ASSERT_EQ(d->Put(L"Size", 0, &size, CIM_UINT64), S_OK);

  variant got;
  CIMTYPE type = 0;
  // The reported type stays the declared uint16 array, although the VARIANT carries wider
  // elements.
  ASSERT_EQ(d->Get(L"flags", 0, &got, &type, nullptr), S_OK);
  EXPECT_EQ(type, CIM_UINT16 | CIM_FLAG_ARRAY);
  ASSERT_EQ(got.vt, VT_ARRAY | VT_I4);  // 16-bit values travel in a 32-bit array
  LONG one = 1;
  // Must be 32 bits wide, since SafeArrayGetElement writes a whole VT_I4 element here. The stored
  // 16-bit -1 comes back as 65535, not as -1.
  std::int32_t e = 0;
  ASSERT_EQ(SafeArrayGetElement(got.parray, &one, &e), S_OK);
  EXPECT_EQ(e, 65535);
  EXPECT_EQ(d->text(L"Index"), L"4294967294");
  variant s;
  ASSERT_EQ(d->Get(L"Size", 0, &s, nullptr, nullptr), S_OK);
  // 64-bit integers reach clients as text.
  EXPECT_EQ(s.vt, VT_BSTR);

  // A type of 0 names no type. The row with CIM_UINT16 has a value that would fit, and is refused
  // because the named type differs from the declared one.
  struct row {
    const wchar_t* property;
    variant value;
    CIMTYPE type;
  } refused[] = {
      {L"Index", variant::text(L"4294967296"), 0},
      {L"Index", variant::of_i8(-5), 0},
      {L"Size", variant::text(L"ten"), 0},
      {L"Name", variant::of_i4(3), 0},
      {L"Index", variant::of_i4(1), CIM_UINT16},
      {L"__PATH", variant::text(L"x"), 0},
      {L"Missing", variant::text(L"x"), 0},
  };
  // Matched to the rows above by index, so both arrays must keep the same length and order.
  HRESULT expected[] = {WBEM_E_TYPE_MISMATCH, WBEM_E_TYPE_MISMATCH, WBEM_E_TYPE_MISMATCH, WBEM_E_TYPE_MISMATCH,
                        WBEM_E_TYPE_MISMATCH, WBEM_E_READ_ONLY,     WBEM_E_NOT_FOUND};
  for (std::size_t i = 0; i < std::size(refused); ++i)
    EXPECT_EQ(d->Put(refused[i].property, 0, &refused[i].value, refused[i].type), expected[i]) << i;
  EXPECT_EQ(d->text(L"Index"), L"4294967294");  // refused writes change nothing
}

TEST_F(repository_test, system_properties_and_paths) {
  com_ptr<cim_object> disk;
  // The key is looked up without regard to case, yet the paths read below show the name as it was
  // stored.
  ASSERT_EQ(ns_->get_object(L"T_Disk.Name=\"disk1\"", disk), S_OK);
  auto text = [&](const wchar_t* name) {
    variant v;  // Get fills an out-parameter: one fresh VARIANT per call
    EXPECT_EQ(disk->Get(name, 0, &v, nullptr, nullptr), S_OK);
    return v.vt == VT_BSTR ? bstr_to_wide(v.bstrVal) : std::wstring(L"?");
  };
  EXPECT_EQ(text(L"__Relpath"), L"T_Disk.Name=\"Disk1\"");
  EXPECT_EQ(text(L"__PATH"), disks_[1]);
  EXPECT_EQ(disks_[1], L"\\\\" + repository::local().server() + L"\\root\\test:T_Disk.Name=\"Disk1\"");
  EXPECT_EQ(text(L"__CLASS"), L"T_Disk");
  variant v;
  com_ptr<cim_object> cls;
  // A path without keys fetches the class definition itself, which __GENUS marks with 1.
  ASSERT_EQ(ns_->get_object(L"T_Disk", cls), S_OK);
  ASSERT_EQ(cls->Get(L"__GENUS", 0, &v, nullptr, nullptr), S_OK);
  EXPECT_EQ(v.lVal, 1);
  // A well-formed path to nothing and a malformed path give different errors.
  EXPECT_EQ(ns_->get_object(L"T_Disk.Name=\"nope\"", disk), WBEM_E_NOT_FOUND);
  EXPECT_EQ(ns_->get_object(L"T_Disk.Name=", disk), WBEM_E_INVALID_OBJECT_PATH);
}

TEST_F(repository_test, methods_and_scripted_jobs) {
  ns_->define_class(L"T_Service")
      .key(L"Name", CIM_STRING)
      .method(L"Start", {{L"Mode", CIM_UINT32}}, {{L"Job", CIM_REFERENCE, L"CIM_ConcreteJob"}},
              [](method_call& call) {
                // The job is scripted as two steps, and each fetch of it below shows the next one:
                // first state 4, then state 7 with error code 0. An extra get_object between the
                // checks would shift them.
                call.out.set(L"Job", call.ns.add_job(job_script({{4}, {7, 0u, std::wstring()}})));
                call.out.set(L"ReturnValue", 4096u);
                return WBEM_S_NO_ERROR;
              })
      .commit();
  auto s = ns_->new_instance(L"T_Service");
  s->set(L"Name", L"svc");
  std::wstring path = ns_->put_instance(s);
  com_ptr<cim_object> out;
  // Start declares an input parameter, but a call with no input object is accepted.
  ASSERT_EQ(ns_->exec_method(path, L"Start", nullptr, out), S_OK);
  EXPECT_EQ(out->number(L"ReturnValue"), 4096);
  std::wstring job = out->text(L"Job").value_or(L"");
  com_ptr<cim_object> fetched;
  ASSERT_EQ(ns_->get_object(job, fetched), S_OK);
  EXPECT_EQ(fetched->number(L"JobState"), 4);
  ASSERT_EQ(ns_->get_object(job, fetched), S_OK);
  EXPECT_EQ(fetched->number(L"JobState"), 7);
  EXPECT_EQ(fetched->number(L"ErrorCode"), 0);
  // The object exists but its class has no such method; in the next line the method exists but the
  // object does not.
  EXPECT_EQ(ns_->exec_method(path, L"Stop", nullptr, out), WBEM_E_INVALID_METHOD);
  EXPECT_EQ(ns_->exec_method(L"T_Service.Name=\"other\"", L"Start", nullptr, out), WBEM_E_NOT_FOUND);
}

TEST_F(repository_test, connections_check_hosts_and_credentials) {
  repository::remote(L"hyperv1").require_credentials(L"LAB", L"admin", L"secret");
  com_ptr<IWbemLocator> locator;
  ASSERT_EQ(create_locator(IID_IWbemLocator, reinterpret_cast<void**>(locator.put())), S_OK);
  com_ptr<IWbemServices> services;
  // The accepted remote connection has to stay last, because the rest of the test uses the proxy
  // it leaves in services. Credentials for the local machine are refused even where a remote host
  // would accept them.
  struct row {
    const wchar_t* resource;
    const wchar_t* user;
    const wchar_t* password;
    HRESULT hr;
  } rows[] = {
      {L"\\\\.\\root\\cimv2", nullptr, nullptr, S_OK},
      {L"root\\test", nullptr, nullptr, S_OK},
      {L"\\\\localhost\\root\\cimv2", L"admin", L"secret", WBEM_E_LOCAL_CREDENTIALS},
      {L"\\\\.\\root\\nothing", nullptr, nullptr, WBEM_E_INVALID_NAMESPACE},
      {L"\\\\elsewhere\\root\\cimv2", nullptr, nullptr, RPC_E_SERVER_UNAVAILABLE},
      {L"\\\\hyperv1\\root\\cimv2", nullptr, nullptr, E_ACCESSDENIED},
      {L"\\\\hyperv1\\root\\cimv2", L"LAB\\admin", L"wrong", E_ACCESSDENIED},
      {L"\\\\hyperv1\\root\\cimv2", L"OTHER\\admin", L"secret", E_ACCESSDENIED},
      {L"\\\\hyperv1\\root\\cimv2", L"LAB\\admin", L"secret", S_OK},
  };
  for (const auto& r : rows)
    EXPECT_EQ(locator->ConnectServer(r.resource, r.user, r.password, L"MS_409", 0, L"", nullptr, services.put()), r.hr)
        << std::string(r.resource, r.resource + std::wcslen(r.resource));

  // The remote proxy refuses calls until a blanket gives it an accepted identity.
  com_ptr<IWbemClassObject> os;
  EXPECT_EQ(services->GetObject(L"Win32_OperatingSystem", 0, nullptr, os.put(), nullptr), E_ACCESSDENIED);
  std::u16string user = u"admin", domain = u"LAB", password = u"secret";
  // The structure takes 16-bit strings and only points at them, so the three strings must outlive
  // it. The lengths count characters without the terminator: 5, 3 and 6.
  SEC_WINNT_AUTH_IDENTITY_W id{user.c_str(), 5, domain.c_str(), 3, password.c_str(), 6, SEC_WINNT_AUTH_IDENTITY_UNICODE};
  ASSERT_EQ(CoSetProxyBlanket(services.get(), RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_NONE, COLE_DEFAULT_PRINCIPAL, 6, 3,
                              &id, EOAC_NONE),
            S_OK);
  EXPECT_EQ(services->GetObject(L"Win32_OperatingSystem", 0, nullptr, os.put(), nullptr), S_OK);
  // The host is found whatever the case of its name. Of the four attempts on it only the accepted
  // one left a record, which also shows the identity and authentication level set by the blanket.
  auto records = repository::find_remote(L"HYPERV1")->connections();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].user, L"LAB\\admin");
  EXPECT_TRUE(records[0].password_given);
  EXPECT_EQ(records[0].identity_domain, L"LAB");
  EXPECT_EQ(records[0].authn_level, 6u);
}

TEST_F(repository_test, this_machine_describes_itself) {
  // This namespace is there straight after a reset, without the fixture defining it, and is found
  // in any case.
  cim_namespace* cimv2 = repository::local().find_namespace(L"ROOT\\CIMV2");
  ASSERT_NE(cimv2, nullptr);
  std::vector<com_ptr<cim_object>> out;
  ASSERT_EQ(cimv2->query(L"SELECT * FROM Win32_OperatingSystem", out), S_OK);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->text(L"Version"), L"10.0.20348");  // the default machine profile
  EXPECT_FALSE(out[0]->path().empty());
  ASSERT_EQ(cimv2->query(L"SELECT * FROM Win32_ComputerSystemProduct", out), S_OK);
  // The vector still held the operating system object, so a count of one also shows that a query
  // replaces its contents rather than adding to them.
  EXPECT_EQ(out.size(), 1u);
  // A provider can be replaced, as tests of the machine identity do.
  cimv2->set_provider(L"Win32_ComputerSystemProduct", [](cim_namespace& ns, std::vector<com_ptr<cim_object>>& o) {
    // The provider hands its object to the query through o and does not store it with
    // put_instance.
    auto p = ns.new_instance(L"Win32_ComputerSystemProduct");
    p->set(L"IdentifyingNumber", L"VMware-56 4d").set(L"Name", L"VM").set(L"Version", L"1").set(L"UUID", L"X");
    o.push_back(p);
  });
  ASSERT_EQ(cimv2->query(L"SELECT * FROM Win32_ComputerSystemProduct", out), S_OK);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->text(L"IdentifyingNumber"), L"VMware-56 4d");
}

}  // namespace
