// What the mock backend answers: every knob a test or a demonstration can turn, by the name
// it has on the command line and in the admin API.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/error.h"

namespace kdr::mock {

// How a fault takes over a request.
enum class FaultKind { Status, Stall, StallBody, Reset };

// Takes over the next `remaining` requests for `path` (0: every request).
struct Fault {
  std::string path;
  FaultKind kind = FaultKind::Status;
  int status = 0;
  int remaining = 0;
};

struct Settings {
  // Enrolment.
  std::string pin;  // empty: six random digits per intent
  int approveAfter = 0;
  int rejectAfter = 0;
  int nextPollSeconds = 0;
  bool alreadyApproved = false;
  int expireOnPoll = 0;
  int expireStatus = 410;

  // What an approval hands out.
  std::string credential = "mock-credential";
  std::string machineRecordId = "mock-record-1";
  std::string localUserPassword = "mock-local-password";
  std::string influxToken = "mock-influx-token";
  std::string influxUrl = "http://127.0.0.1:8086";
  std::string influxOrg = "kdr";
  std::string influxBucket = "machines";
  std::string meshcentral = "on";  // on, off (key left out) or null
  std::string meshServerUrl = "wss://mesh.mock.invalid/agent.ashx";
  std::string meshId = "mock-mesh-id";
  std::string machineName = "kdr-mock-01";

  // Downloads.
  bool range = true;
  bool contentDisposition = true;
  std::string redirect = "off";  // off, same or cross
  std::string redirectHost = "localhost";
  int rate = 0;  // bytes a second for the body of a file answer; 0: no limit
  std::vector<Fault> faults;
};

// Sets one setting by its command-line name ("approve-after"); "fault" appends a fault.
// A bad name or value leaves `s` as it was.
Error applySetting(Settings& s, std::string_view name, std::string_view value);

// Parses "PATH=KIND[:COUNT]".
Result<Fault> parseFault(std::string_view spec);

// The settings under their command-line names, for /admin/state. Secrets included: this is
// a test tool and the values are the test's own.
nlohmann::ordered_json settingsJson(const Settings& s);

}  // namespace kdr::mock
