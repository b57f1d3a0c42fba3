/*
 * Runs the WMI wrappers against a fake repository that lives in the test process. Before each
 * fixture test, SetUp resets that repository, defines a small disk schema with a few instances and
 * connects local_; the tests then read, write, query and call methods through the wrappers and
 * compare values, exact messages and error numbers. The Resize method starts a job that plays back
 * script_ and counts its fetches in fetches_. drive() uses that count to move a fake clock in step
 * with the worker thread that waits for the job, so a script has to be set before the call that
 * uses it.
 */
#include "tessel/windows/wmi.hpp"

#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "platform/clock.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "platform/wmi/repository.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "test_support.hpp"

using namespace tessel::windows;
using platform::wmi::cim_namespace;
using platform::wmi::job_script;
using platform::wmi::job_step;
using platform::wmi::method_call;
using platform::wmi::repository;

namespace {

// The fallback keeps a missing number apart from an attached 0. The query that finds no
// Velmor_Empty object expects 0, and passes only if the exception really carries that 0.
std::uint32_t error_of(const wmi_exception& e) {
  const std::uint32_t* n = boost::get_error_info<tessel::throw_errorno_>(e);
  return n ? *n : 0xDEADBEEF;
}
// A missing message reads as empty text. The messages expected in these tests are non-empty, so an
// exception without one still fails the comparison.
std::wstring message_of(const wmi_exception& e) {
  const std::wstring* m = boost::get_error_info<tessel::throw_wmessage_>(e);
  return m ? *m : L"";
}

// Runs f and expects a wmi_exception with the message and error number.
template <class F>
void expect_wmi_error(F&& f, const std::wstring& message, std::uint32_t error) {
  // Only wmi_exception is caught here. Another type, such as platform::_com_error, leaves the
  // helper and GoogleTest reports it as a failure of the whole test.
  try {
    f();
    ADD_FAILURE() << "no exception, expected " << platform::wide_to_utf8(message);
  } catch (const wmi_exception& e) {
    EXPECT_EQ(message_of(e), message);
    EXPECT_EQ(error_of(e), error) << platform::wide_to_utf8(message);
  }
}

class wmi_wrappers : public ::testing::Test {
 protected:
  void SetUp() override {
    repository::reset();
    cim_namespace& ns = repository::local().ns(L"root\\cimv2");
    // The properties cover the conversions that the typed reads and writes go through: integers of
    // several widths, arrays, a boolean, text and an embedded object.
    ns.define_class(L"Velmor_Disk")
        .key(L"DeviceID", platform::CIM_STRING)
        .property(L"Size", platform::CIM_UINT64)
        .property(L"Index", platform::CIM_UINT32)
        .property(L"Flags", platform::CIM_UINT16 | platform::CIM_FLAG_ARRAY)
        .property(L"Masks", platform::CIM_UINT32 | platform::CIM_FLAG_ARRAY)
        .property(L"Names", platform::CIM_STRING | platform::CIM_FLAG_ARRAY)
        .property(L"Online", platform::CIM_BOOLEAN)
        .property(L"Note", platform::CIM_STRING)
        .property(L"Small", platform::CIM_UINT8)
        .property(L"Settings", platform::CIM_OBJECT, L"Velmor_Setting")
        .method(L"Describe", {}, {{L"Text", platform::CIM_STRING}},
                [](method_call& call) {
                  // Describe reports what it ran on, which is how the tests tell a call on Disk0
                  // from one on Disk1. A call on the class path has no target and answers "class".
                  call.out.set(L"Text", call.target ? call.target->text(L"DeviceID").value_or(L"") : L"class");
                  call.out.set(L"ReturnValue", 0u);
                  return platform::WBEM_S_NO_ERROR;
                })
        .method(L"Resize", {{L"Size", platform::CIM_UINT64}}, {{L"Job", platform::CIM_REFERENCE, L"CIM_ConcreteJob"}},
                [this](method_call& call) {
                  // The job script is built from script_ when Resize runs, not when the class is
                  // defined. The callback captures this fixture and runs at each fetch of the job:
                  // it counts first, then moves the job to its next step.
                  call.out.set(L"Job", call.ns.add_job([this, advance = job_script(script_)](
                                                           platform::wmi::cim_object& job) {
                    ++fetches_;
                    advance(job);
                  }));
                  // This value comes with a Job reference, and exec_method then waits for that
                  // job. The caller sees the job's own result: a job that finishes well gives code
                  // 0, not 4096.
                  call.out.set(L"ReturnValue", 4096u);
                  return platform::WBEM_S_NO_ERROR;
                })
        .method(L"IsReady", {}, {{L"ReturnValue", platform::CIM_BOOLEAN}},
                [](method_call& call) {
                  // ReturnValue is a boolean here instead of a number, for the exec_method form
                  // that takes a bool.
                  call.out.set(L"ReturnValue", true);
                  return platform::WBEM_S_NO_ERROR;
                })
        .commit();
    ns.define_class(L"Velmor_Setting").key(L"InstanceID", platform::CIM_STRING).property(L"Value", platform::CIM_UINT32).commit();
    ns.define_class(L"Velmor_Partition").key(L"DeviceID", platform::CIM_STRING).commit();
    ns.define_class(L"Velmor_DiskPartition")
        .key(L"Antecedent", platform::CIM_REFERENCE, L"Velmor_Disk")
        .key(L"Dependent", platform::CIM_REFERENCE, L"Velmor_Partition")
        .association()
        .commit();
    // Has no instances, so queries for it succeed and find nothing.
    ns.define_class(L"Velmor_Empty").key(L"Name", platform::CIM_STRING).commit();

    auto d0 = ns.new_instance(L"Velmor_Disk");
    // The numbers sit where a signed type of the same width would go wrong. Size is 2^63 + 5,
    // Index is 4294967294 or -2 when read as signed, 65535 is too big for a signed 16-bit value
    // and 200 for a signed 8-bit one.
    d0->set(L"DeviceID", L"Disk0")
        .set(L"Size", std::uint64_t{0x8000000000000005ull})
        .set(L"Index", 0xFFFFFFFEu)
        .set(L"Flags", std::vector<std::uint32_t>{1, 65535})
        .set(L"Masks", std::vector<std::uint32_t>{0x80000000u, 7})
        .set(L"Names", std::vector<std::wstring>{L"a", L""})
        .set(L"Online", true)
        .set(L"Small", 200u);
    auto setting = ns.new_instance(L"Velmor_Setting");
    setting->set(L"InstanceID", L"s1").set(L"Value", 3u);
    d0->set(L"Settings", setting);
    // put_instance returns the path of the stored object. The paths serve as reference values in
    // the links below and as parts of expected error messages.
    disk0_ = ns.put_instance(d0);
    auto d1 = ns.new_instance(L"Velmor_Disk");
    // Only the key is set, so the other properties stay null for the null reads. Disk1 is also
    // linked to no partition, which gives the empty association result.
    d1->set(L"DeviceID", L"Disk1");
    disk1_ = ns.put_instance(d1);
    // The key holds backslashes, a single quote and a double quote. A query finds this disk only
    // if wql_escape and the query parser agree on each of them.
    auto odd = ns.new_instance(L"Velmor_Disk");
    odd->set(L"DeviceID", L"\\\\?\\Vol'x\"\\");
    ns.put_instance(odd);
    // The order matters: queries_and_associations expects Disk0P2 as the second related partition.
    for (const wchar_t* p : {L"Disk0P1", L"Disk0P2"}) {
      auto part = ns.new_instance(L"Velmor_Partition");
      part->set(L"DeviceID", p);
      auto link = ns.new_instance(L"Velmor_DiskPartition");
      // The partition is stored inside the argument list, so it exists, and its path is known,
      // before the link that refers to it is stored.
      link->set(L"Antecedent", disk0_).set(L"Dependent", ns.put_instance(part));
      ns.put_instance(link);
    }
    local_.connect(L"cimv2", L".", L"", L"");
  }
  // The Resize callback holds a pointer to this fixture, so the repository is reset while the
  // fixture still exists.
  void TearDown() override { repository::reset(); }

  // Looks a disk up by its key through an escaped query. When nothing matches, the failure is
  // recorded and an empty object is returned, since front() on an empty vector is undefined.
  wmi_object disk(const wchar_t* id) {
    auto found = local_.exec_query(L"SELECT * FROM Velmor_Disk WHERE DeviceID = '" + wql_escape(id) + L"'");
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? wmi_object() : found.front();
  }

  // Declared before local_ on purpose. Members are destroyed in reverse order, so local_ lets go
  // of its COM pointers while COM is still initialised on this thread.
  com_init com_;
  wmi_services local_;
  std::wstring disk0_, disk1_;
  // Steps of the next Resize job. A step gives a state and may add an error code and a
  // description; the last step holds for later fetches, so {{5}} describes a job that stays in
  // state 5.
  std::vector<job_step> script_;
  // Atomic because the worker thread raises it while drive() reads it on the test thread.
  std::atomic<int> fetches_{0};
};

TEST_F(wmi_wrappers, typed_reads) {
  wmi_object d = disk(L"Disk0");
  EXPECT_EQ(static_cast<std::uint64_t>(d[L"Size"]), 0x8000000000000005ull);  // decimal text
  EXPECT_EQ(static_cast<std::uint32_t>(d[L"Index"]), 0xFFFFFFFEu);             // a uint32 above 2^31
  EXPECT_EQ(static_cast<std::vector<std::uint16_t>>(d[L"Flags"]), (std::vector<std::uint16_t>{1, 65535}));
  EXPECT_EQ(static_cast<std::vector<std::uint32_t>>(d[L"Masks"]), (std::vector<std::uint32_t>{0x80000000u, 7}));
  EXPECT_EQ(static_cast<std::vector<std::wstring>>(d[L"Names"]), (std::vector<std::wstring>{L"a", L""}));
  EXPECT_TRUE(static_cast<bool>(d[L"Online"]));
  EXPECT_EQ(static_cast<std::uint8_t>(d[L"Small"]), 200);
  // The same bits give two answers: read as uint32 the value is 4294967294, but text conversion
  // starts from the signed 32-bit form and yields -2.
  EXPECT_EQ(static_cast<std::wstring>(d[L"Index"]), L"-2");  // a VT_I4 converted to text

  // Null values read as nothing, and the read counts as a success.
  wmi_object d1 = disk(L"Disk1");
  // Taken by reference, because the checks below ask this same element whether the read succeeded
  // and, later, which property it names.
  wmi_element& e = d1[L"Note"];
  EXPECT_EQ(static_cast<std::wstring>(e), L"");
  EXPECT_TRUE(e.succeeded());
  EXPECT_EQ(static_cast<std::uint64_t>(d1[L"Size"]), 0u);
  EXPECT_FALSE(static_cast<bool>(d1[L"Online"]));
  EXPECT_TRUE(static_cast<std::vector<std::uint16_t>>(d1[L"Flags"]).empty());
  // The operator hands out one element: naming another property renames it.
  d1[L"Size"];
  EXPECT_EQ(e.name(), L"Size");

  // Starts with an object that holds nothing, so the 3 read below can only come from the embedded
  // Velmor_Setting.
  wmi_object settings;
  settings.attach(nullptr);
  ASSERT_EQ(d.get_parameter(L"Settings", settings), 0);
  EXPECT_EQ(static_cast<std::uint32_t>(settings[L"Value"]), 3u);
  // Filled with Disk1 beforehand to show that a null property leaves it alone. A return of 0
  // therefore does not tell the caller that a value was there.
  wmi_object untouched = disk(L"Disk1");
  ASSERT_EQ(d1.get_parameter(L"Settings", untouched), 0);  // null: left as it was
  EXPECT_EQ(static_cast<std::wstring>(untouched[L"DeviceID"]), L"Disk1");

  expect_wmi_error([&] { (void)static_cast<std::wstring>(d[L"Nope"]); }, L"_obj_ptr->Get (Nope) failed.",
                   static_cast<std::uint32_t>(platform::WBEM_E_NOT_FOUND));
  // The property exists, but "Disk0" is not a number. A failed conversion throws _com_error, not
  // wmi_exception, so callers that catch only the latter miss it.
  EXPECT_THROW((void)static_cast<std::uint32_t>(d[L"DeviceID"]), platform::_com_error);
  wmi_object empty;
  platform::variant v;
  platform::CIMTYPE type = 0;
  expect_wmi_error([&] { empty.get_parameter(L"Size", v, type); }, L"_obj_ptr is NULL.", 0x80004003u);
  // type went in as 0, so it is written even on the path that throws.
  EXPECT_EQ(type, platform::CIM_ILLEGAL);
}

TEST_F(wmi_wrappers, typed_writes) {
  wmi_object d;
  ASSERT_EQ(local_.spawn_instance(L"Velmor_Disk", d), 0);
  ASSERT_EQ(d.set_parameter(L"Size", std::uint64_t{18446744073709551615ull}), 0);
  platform::variant raw;
  platform::CIMTYPE type = 0;
  ASSERT_EQ(d.get_parameter(L"Size", raw, type), 0);
  // WMI carries 64-bit integers as decimal text in a variant. 2^64 - 1, the largest value, must
  // come back digit for digit, which a detour through a signed or floating type would spoil.
  EXPECT_EQ(raw.vt, platform::VT_BSTR);
  EXPECT_EQ(platform::bstr_to_wide(raw.bstrVal), L"18446744073709551615");
  EXPECT_EQ(type, platform::CIM_UINT64);
  ASSERT_EQ(d.set_parameter(L"Index", std::uint32_t{0xFFFFFFFFu}), 0);
  EXPECT_EQ(static_cast<std::uint32_t>(d[L"Index"]), 0xFFFFFFFFu);
  d[L"Flags"].set_value(std::vector<std::uint16_t>{65535, 0, 2});
  EXPECT_EQ(static_cast<std::vector<std::uint16_t>>(d[L"Flags"]), (std::vector<std::uint16_t>{65535, 0, 2}));
  d[L"Names"].set_value(std::vector<std::wstring>{});
  // An empty array reads back as an empty vector, the same result that the null Flags of Disk1
  // gives in typed_reads.
  EXPECT_TRUE(static_cast<std::vector<std::wstring>>(d[L"Names"]).empty());
  d[L"Online"].set_value(true);
  // raw still owns the string read from Size. It is freed here, before raw is used as an output
  // again.
  platform::VariantClear(&raw);
  ASSERT_EQ(d.get_parameter(L"Online", raw, type), 0);
  // VARIANT_TRUE is -1, not 1, so the raw field is compared instead of a converted bool.
  EXPECT_EQ(raw.boolVal, platform::VARIANT_TRUE);
  // A bare wide literal is a pointer, and C++ prefers turning a pointer into bool over building a
  // std::wstring. Reading "New" back shows that the text was stored.
  ASSERT_EQ(d.set_parameter(L"DeviceID", L"New"), 0);
  EXPECT_EQ(static_cast<std::wstring>(d[L"DeviceID"]), L"New");
  // A number is not turned into text on writing: the property's declared type decides, and the
  // mismatch throws.
  expect_wmi_error([&] { d.set_parameter(L"DeviceID", std::uint32_t{1}); }, L"_obj_ptr->Put (DeviceID) failed.",
                   static_cast<std::uint32_t>(platform::WBEM_E_TYPE_MISMATCH));
}

// Runs f on a thread with COM until it is done. Whenever that thread sleeps,
// the fake clock moves by step and the loop waits until the thread has
// fetched the job again (fetches counts the fetches).
template <class F>
auto drive(platform::fake_clock& clock, std::chrono::milliseconds step, std::atomic<int>& fetches, F&& f) {
  // launch::async forces a real second thread, and COM is initialised inside it because that state
  // belongs to a thread. f should return plain values, since its result outlives this com_init.
  auto done = std::async(std::launch::async, [&] {
    com_init com;
    return f();
  });
  auto finished = [&] { return done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
  while (!finished()) {
    // A thread that is running or has just finished may not be asleep. The short real-time limit
    // sends the loop back to test finished() instead of waiting for a sleeper that may not come.
    if (!clock.wait_for_blocked(1, std::chrono::milliseconds(20))) continue;
    // Read before the clock moves. Read afterwards, it could already include the fetch that the
    // move sets off, and the inner loop would wait for one more.
    int seen = fetches;
    // step has to cover the whole sleep between two polls. A shorter one wakes nobody, fetches
    // stays the same and the inner loop below does not end.
    clock.advance(step);
    while (fetches == seen && !finished()) std::this_thread::yield();
  }
  // get() also rethrows on the test thread whatever f threw on the worker.
  return done.get();
}

TEST_F(wmi_wrappers, methods_wait_for_their_jobs) {
  platform::fake_clock clock;
  // Declared after clock, so it goes out of scope first and the fake clock is not left installed
  // once destroyed.
  platform::scoped_clock installed(clock);
  std::mutex lines_lock;
  std::vector<std::wstring> lines;
  // The sink may be called from the worker thread, hence the lock around lines.
  auto old_sink = platform::set_debug_sink([&](const std::wstring& l) {
    std::lock_guard g(lines_lock);
    lines.push_back(l);
  });
  int old_level = tessel::trace_log_get_level();
  tessel::trace_log_set_level(5);

  // States 2, 3, 4 and 5 keep the wait going; 7, 8, 9 and 10 end it. Only 7 counts as success,
  // with or without a code. Any other end must give a code that is not 0: state 8 with code 0
  // becomes failed_without_code, while state 10 with 32775 keeps its own.
  struct row {
    const char* what;
    std::vector<job_step> script;
    // Stays 0 even for jobs that fail: the call itself worked, and the job's failure is told
    // through code and description.
    platform::HRESULT hr;
    std::uint32_t code;
    std::wstring description;
    int fetches;  // the first, then one after each poll
  } rows[] = {
      {"finished at once", {{7, 0u, std::wstring()}}, 0, 0, L"", 1},
      {"runs two polls", {{4}, {3}, {7, 0u, std::wstring()}}, 0, 0, L"", 3},
      {"new, then completed", {{2}, {2}, {7}}, 0, 0, L"", 3},
      {"suspended and resumed", {{4}, {5}, {4}, {7}}, 0, 0, L"", 4},
      {"failed with a code", {{4}, {10, 32775u, std::wstring(L"Disk full")}}, 0, 32775, L"Disk full", 2},
      {"killed without a code", {{4}, {9}}, 0, wmi_job::failed_without_code, L"The job ended in state 9.", 2},
      {"terminated with code 0", {{8, 0u, std::wstring()}}, 0, wmi_job::failed_without_code,
       L"The job ended in state 8.", 1},
  };
  wmi_object d = disk(L"Disk0");
  for (const auto& r : rows) {
    // No lock is needed, as drive() returns only after the worker is done, so no job is reading
    // the script at this point.
    script_ = r.script;
    fetches_ = 0;
    {
      std::lock_guard g(lines_lock);
      lines.clear();
    }
    auto result = drive(clock, std::chrono::milliseconds(1000), fetches_, [&] {
      wmi_object in = d.get_input_parameters(L"Resize");
      in.set_parameter(L"Size", std::uint64_t{1} << 41);
      wmi_object out;
      // Code and description start with junk, so rows that expect 0 and empty text prove that both
      // were overwritten.
      std::uint32_t code = 12345;
      std::wstring description = L"stale";
      platform::HRESULT hr = d.exec_method(L"Resize", in, out, code, description);
      return std::make_tuple(hr, code, description);
    });
    auto [hr, code, description] = result;
    EXPECT_EQ(hr, r.hr) << r.what;
    EXPECT_EQ(code, r.code) << r.what;
    EXPECT_EQ(description, r.description) << r.what;
    EXPECT_EQ(fetches_, r.fetches) << r.what;
  }
  // The running polls were logged.
  script_ = {{4}, {4}, {7}};
  drive(clock, std::chrono::milliseconds(1000), fetches_, [&] {
    std::uint32_t code = 0;
    std::wstring description;
    wmi_object out;
    return d.exec_method(L"Resize", wmi_object(), out, code, description);
  });
  {
    std::lock_guard g(lines_lock);
    // lines was last emptied before the final row, whose job ends at its first fetch, so both
    // matches come from this run: 4, 4, then 7. A running job added as the last row would raise
    // this count.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::wstring& l) { return l.find(L"Job is still running.") != std::wstring::npos; }),
              2);
  }

  // A job that stays suspended ends the wait after the idle time-out.
  script_ = {{5}};
  fetches_ = 0;
  // Each move of the clock jumps four minutes over a single poll, so the time-out is reached in a
  // few fetches instead of hundreds.
  auto timed_out = drive(clock, std::chrono::minutes(4), fetches_, [&] {
    std::uint32_t code = 0;
    std::wstring description;
    wmi_object out;
    platform::HRESULT hr = d.exec_method(L"Resize", wmi_object(), out, code, description);
    return std::make_pair(hr, code);
  });
  // Unlike a failed job, a wait that is given up shows in the HRESULT as well as in the code.
  EXPECT_EQ(timed_out.first, platform::WBEM_E_TIMED_OUT);
  EXPECT_EQ(timed_out.second, static_cast<std::uint32_t>(platform::ERROR_TIMEOUT));
  EXPECT_EQ(fetches_, 4);  // at 0, 4, 8 and 12 minutes, when the wait gives up

  // The sink refers to locals of this test, so the old one must be back before they go. The checks
  // above are EXPECT, not ASSERT, so a failed one does not skip these lines.
  tessel::trace_log_set_level(old_level);
  platform::set_debug_sink(old_sink);
}

TEST_F(wmi_wrappers, method_forms_and_cached_paths) {
  wmi_object d0 = disk(L"Disk0");
  wmi_object d1 = disk(L"Disk1");
  EXPECT_EQ(static_cast<std::wstring>(d0.exec_method(L"Describe", wmi_object())[L"Text"]), L"Disk0");
  bool ready = false;
  EXPECT_EQ(d0.exec_method(L"IsReady", wmi_object(), ready), 0);
  EXPECT_TRUE(ready);

  // The object now holds Disk1: its methods act on Disk1, not on the path
  // it read for Disk0.
  d0.attach(d1.get());
  EXPECT_EQ(static_cast<std::wstring>(d0.exec_method(L"Describe", wmi_object())[L"Text"]), L"Disk1");
  wmi_object target = disk(L"Disk0");
  // The result is not used. The call makes target read its path for Disk0, so that clone() has a
  // remembered path to replace.
  target.exec_method(L"Describe", wmi_object());
  ASSERT_EQ(d1.clone(target), 0);
  EXPECT_EQ(static_cast<std::wstring>(target.exec_method(L"Describe", wmi_object())[L"Text"]), L"Disk1");

  // An instance without a path runs nothing.
  wmi_object unsaved;
  // A spawned instance has no key value yet, hence no path to call a method on. This form returns
  // E_POINTER; the shorter form below throws with the same number.
  ASSERT_EQ(local_.spawn_instance(L"Velmor_Disk", unsaved), 0);
  wmi_object out;
  std::uint32_t code = 7;
  std::wstring description;
  EXPECT_EQ(unsaved.exec_method(L"Describe", wmi_object(), out, code, description), platform::E_POINTER);
  expect_wmi_error([&] { unsaved.exec_method(L"Describe", wmi_object()); }, L"exec_method(Describe) failed. - . Return(0).",
                   0x80004003u);
  // A call on the class path.
  wmi_object class_out;
  // Describe answers "class" here because the call reaches it without a target instance.
  EXPECT_EQ(local_.exec_method(L"Velmor_Disk", L"Describe", wmi_object(), class_out, code, description), 0);
  EXPECT_EQ(static_cast<std::wstring>(class_out[L"Text"]), L"class");
  expect_wmi_error([&] { local_.exec_method(disk1_, L"Explode", wmi_object(), class_out, code, description); },
                   L"_services_ptr->ExecMethod (" + disk1_ + L") (Explode) failed.",
                   static_cast<std::uint32_t>(platform::WBEM_E_INVALID_METHOD));
}

TEST_F(wmi_wrappers, queries_and_associations) {
  // Disk0, Disk1 and the disk with the odd key.
  EXPECT_EQ(local_.query_wmi_objects(L"Velmor_Disk").size(), 3u);
  EXPECT_TRUE(local_.query_wmi_objects(L"Velmor_Empty").empty());
  EXPECT_TRUE(local_.exec_query(L"SELECT * FROM Velmor_Disk WHERE DeviceID = 'none'").empty());
  wmi_object odd = disk(L"\\\\?\\Vol'x\"\\");
  EXPECT_EQ(static_cast<std::wstring>(odd[L"DeviceID"]), L"\\\\?\\Vol'x\"\\");
  // The plural form returns an empty vector for the same class, while the singular one has to
  // deliver an object and throws. The number is 0 because no WMI call failed.
  expect_wmi_error([&] { local_.query_wmi_object(L"Velmor_Empty"); },
                   L"Can't find any object for the wmi class 'Velmor_Empty'.", 0);
  // Two entries are put in first, so the empty vector afterwards shows that a failed query drops
  // old results.
  std::vector<wmi_object> kept(2);
  expect_wmi_error([&] { local_.exec_query(L"SELECT Name FROM Velmor_Disk", kept); },
                   L"_services_ptr->ExecQuery (SELECT Name FROM Velmor_Disk) failed.",
                   static_cast<std::uint32_t>(platform::WBEM_E_INVALID_QUERY));
  EXPECT_TRUE(kept.empty());
  // The argument must be a bare class name. A condition belongs in exec_query.
  expect_wmi_error([&] { local_.query_wmi_objects(L"Velmor_Disk WHERE Index=1"); },
                   L"Invalid class name (Velmor_Disk WHERE Index=1).",
                   static_cast<std::uint32_t>(platform::WBEM_E_INVALID_CLASS));

  wmi_object d0 = disk(L"Disk0");
  auto parts = d0.get_relateds(L"Velmor_Partition", L"Velmor_DiskPartition");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(static_cast<std::wstring>(parts[1][L"DeviceID"]), L"Disk0P2");
  // The same association is followed backwards, from the partition to its disk.
  EXPECT_EQ(static_cast<std::wstring>(parts[0].get_related(L"Velmor_Disk", L"Velmor_DiskPartition")[L"DeviceID"]),
            L"Disk0");
  wmi_object d1 = disk(L"Disk1");
  // An empty association result carries 4312, where an empty query_wmi_object carries 0.
  expect_wmi_error([&] { d1.get_related(L"Velmor_Partition", L"Velmor_DiskPartition"); },
                   L"Query \"ASSOCIATORS OF {" + disk1_ +
                       L"} WHERE RESULTCLASS=Velmor_Partition ASSOCCLASS=Velmor_DiskPartition\" returned empty.",
                   4312);
}

TEST_F(wmi_wrappers, object_text_is_well_formed_xml) {
  cim_namespace& ns = *repository::local().find_namespace(L"root\\cimv2");
  auto hostile = ns.new_instance(L"Velmor_Disk");
  // Mixes markup characters and both quotes with U+0001, which XML 1.0 forbids even as a character
  // reference, with "]]>", which may not appear in plain text, and with a character beyond 16
  // bits. Escaping only the usual five characters would not be enough.
  hostile->set(L"DeviceID", std::wstring(L"<&>\"'\x01\x7F]]>\U0001F600"))
      .set(L"Names", std::vector<std::wstring>{L"</VALUE>", L"&amp;"})
      .set(L"Flags", std::vector<std::uint32_t>{1, 2});
  auto setting = ns.new_instance(L"Velmor_Setting");
  // Text inside an embedded object must be escaped too.
  setting->set(L"InstanceID", L"<nested & \"quoted\">");
  hostile->set(L"Settings", setting);
  ns.put_instance(hostile);
  velmor_test::temp_dir dir("xml");
  int n = 0;
  std::vector<wmi_object> objects = local_.exec_query(L"SELECT * FROM Velmor_Disk");
  // An association instance and a class definition are added, as they hold references and
  // declarations that the disks do not have.
  objects.push_back(local_.exec_query(L"SELECT * FROM Velmor_DiskPartition").front());
  objects.push_back(local_.get_wmi_object(L"Velmor_Disk"));
  for (auto& o : objects) {
    std::wstring text;
    ASSERT_EQ(o.get_text(text), 0);
    ASSERT_FALSE(text.empty());
    auto file = dir / ("object" + std::to_string(n++) + ".xml");
    velmor_test::write_file(file, platform::wide_to_utf8(text));
    // Needs xmllint on the path; without it the command returns non-zero and the check fails.
    // --noout only parses, and the redirection puts its complaints in the test output.
    std::string command = "xmllint --noout '" + file.string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << platform::wide_to_utf8(text);
  }
}

TEST_F(wmi_wrappers, connections_and_credentials) {
  EXPECT_TRUE(local_.local_credentials());
  EXPECT_EQ(local_.impersonation_level(), 3u);
  EXPECT_EQ(local_.authentication_level(), 0u);

  // One host knows the account under a domain, the other without one, for the two ways of
  // qualifying a user below.
  repository::remote(L"hyperv1").require_credentials(L"LAB", L"admin", L"secret");
  repository::remote(L"hyperv2").require_credentials(L"", L"admin", L"secret");
  // A user without a password is refused instead of connecting as the caller.
  wmi_services s;
  expect_wmi_error([&] { s.connect(L"cimv2", L"hyperv1", L"", L"admin", L""); },
                   L"Connecting to (\\\\hyperv1\\root\\cimv2) as (admin) without a password is refused.",
                   static_cast<std::uint32_t>(platform::WBEM_E_INVALID_PARAMETER));
  EXPECT_FALSE(s.connected());
  // No connection was recorded, so the refusal came before the server was contacted.
  EXPECT_TRUE(repository::find_remote(L"hyperv1")->connections().empty());
  expect_wmi_error([&] { s.connect(L"cimv2", L"hyperv1", L"LAB\\admin", L"wrong"); },
                   L"pWbemLocator->ConnectServer (hyperv1) with supplied credentials failed.",
                   static_cast<std::uint32_t>(platform::E_ACCESSDENIED));

  ASSERT_EQ(s.connect(L"cimv2", L"hyperv1", L" LAB \\ admin ", L"secret"), 0);
  EXPECT_FALSE(s.local_credentials());
  EXPECT_EQ(s.authentication_level(), 6u);  // packet privacy to another machine
  // hyperv1 was given no such instance, so 0 is right. What counts is that the query runs without
  // throwing.
  EXPECT_EQ(s.query_wmi_objects(L"Win32_OperatingSystem").size(), 0u);
  auto records = repository::find_remote(L"hyperv1")->connections();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().user, L"LAB\\admin");
  EXPECT_EQ(records.back().identity_user, L"admin");
  EXPECT_EQ(records.back().identity_domain, L"LAB");

  // A user without a domain is qualified by the host; the identity keeps an
  // empty domain.
  wmi_services t;
  ASSERT_EQ(t.connect(L"cimv2", L"hyperv2", L"admin", L"secret"), 0);
  records = repository::find_remote(L"hyperv2")->connections();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().user, L"hyperv2\\admin");
  EXPECT_EQ(records.front().identity_domain, L"");

  // The namespace must exist before it can be opened. The wrapper's names leave out the root:
  // cimv2\Sub stands for root\cimv2\Sub.
  repository::local().ns(L"root\\cimv2\\Sub");
  wmi_services child;
  ASSERT_EQ(local_.open_namespace(L"Sub", child), 0);
  EXPECT_EQ(child.get_namespace(), L"cimv2\\Sub");
  expect_wmi_error([&] { local_.open_namespace(L"Missing", child); }, L"_services_ptr->OpenNamespace (Missing) failed.",
                   static_cast<std::uint32_t>(platform::WBEM_E_INVALID_NAMESPACE));
  wmi_services unconnected;
  expect_wmi_error([&] { unconnected.exec_query(L"SELECT * FROM Velmor_Disk"); }, L"_services_ptr is NULL.",
                   0x80004003u);
  expect_wmi_error([&] { s.connect(L"cimv2", L"nowhere", L"", L""); },
                   L"pWbemLocator->ConnectServer (nowhere) with local credentials failed.",
                   static_cast<std::uint32_t>(platform::RPC_E_SERVER_UNAVAILABLE));
}

TEST_F(wmi_wrappers, operating_system_versions) {
  auto local = wmi::win32_operating_system::get(L"", L"", L"");
  EXPECT_EQ(local._major, 10);
  EXPECT_EQ(local._minor, 0);
  EXPECT_EQ(local._build, 20348);
  // Missing parts count as 0, and parsing stops at the first part that is not a number: "10.x.5"
  // gives 10, 0, 0, so the 5 is not taken as the build.
  struct row {
    const wchar_t* version;
    std::int32_t major, minor, build;
  } rows[] = {{L"6.1.7601", 6, 1, 7601}, {L"6.1", 6, 1, 0}, {L"", 0, 0, 0}, {L"10.x.5", 10, 0, 0}};
  for (const auto& r : rows) {
    // Clears the previous row's instance, so it cannot answer for this one. The fixture's disks go
    // as well, and local_ is not used after this.
    repository::reset();
    cim_namespace& ns = repository::remote(L"oldhost").ns(L"root\\cimv2");
    auto os = ns.new_instance(L"Win32_OperatingSystem");
    os->set(L"Name", L"Old").set(L"Version", r.version);
    ns.put_instance(os);
    auto remote = wmi::win32_operating_system::get(L"oldhost", L"", L"");
    EXPECT_EQ(remote._major, r.major) << platform::wide_to_utf8(r.version);
    EXPECT_EQ(remote._minor, r.minor) << platform::wide_to_utf8(r.version);
    EXPECT_EQ(remote._build, r.build) << platform::wide_to_utf8(r.version);
  }
}

TEST(wmi_literals, escaping) {
  // A backslash is put before each backslash and each quote of either kind, and the rest, braces
  // included, is left alone: it's becomes it\'s. The C++ literals double the backslashes once
  // more.
  struct row {
    const wchar_t* in;
    const wchar_t* out;
  } rows[] = {{L"plain", L"plain"},
              {L"\\\\?\\Volume{1}\\", L"\\\\\\\\?\\\\Volume{1}\\\\"},
              {L"it's", L"it\\'s"},
              {L"say \"x\"", L"say \\\"x\\\""},
              {L"", L""}};
  for (const auto& r : rows) EXPECT_EQ(wql_escape(r.in), r.out);
}

TEST(com_initialisation, results_per_thread) {
  // Both halves run on new threads, because COM is initialised per thread and the test's own
  // thread may already have been used.
  std::thread([] {
    com_init first;
    EXPECT_TRUE(first.initialized);
    {
      com_init second;  // S_FALSE: not undone
      EXPECT_FALSE(second.initialized);
    }
    // second has ended and first is still alive, so COM must still be up.
    EXPECT_TRUE(platform::com_initialized());
  }).join();
  std::thread([] {
    // Here the thread's own code initialises COM first. A com_init created later must not take
    // ownership, or its end would shut COM down under that code.
    ASSERT_EQ(platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED), platform::S_OK);
    EXPECT_EQ(com_init::initialize(), platform::S_FALSE);
    {
      com_init holder;
      EXPECT_FALSE(holder.initialized);
    }
    EXPECT_TRUE(platform::com_initialized());
  }).join();
}

}  // namespace
