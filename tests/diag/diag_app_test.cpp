// DiskSmartDiag.efi's glue on the simulated firmware: its command line from
// the shell parameters protocol, a SATA and an NVMe interface of our own
// making, the console text, the exit status, and every pool block released,
// also when the drive answers nothing.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "entry/driver.h"
#include "host/firmware.h"
#include "tests/diag/diag_fixture.h"
#include "uefi/nvme_pass_thru.h"
#include "uefi/shell.h"

extern "C" EFI_STATUS EFIAPI DiskSmartDiagEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

// What the fake drives answer; one set for the test that runs.
struct Drive {
  EFI_STATUS Status = EFI_SUCCESS;  // of every operation
  EFI_STATUS ThresholdStatus = EFI_SUCCESS;  // of READ THRESHOLDS alone
  UINT8 FailingLog = 0;  // a SMART READ LOG address that answers EFI_DEVICE_ERROR (0: none)
  BOOLEAN Exceeded = FALSE;
  std::vector<UINT8> Data, Thresholds, SelfTestLog, ErrorLog, SelectiveLog, Nvme;
  std::vector<UINT8> LogsRead;  // the SMART READ LOG addresses asked for
  int RunCalls = 0, StopCalls = 0;
};
Drive gDrive;

EFI_STATUS EFIAPI FakeRun(DISK_SMART_PROTOCOL *, BOOLEAN, UINT16 *minutes) {
  ++gDrive.RunCalls;
  *minutes = 2;
  return gDrive.Status;
}
EFI_STATUS EFIAPI FakeQuery(DISK_SMART_PROTOCOL *, UINT8 *percent) {
  *percent = 100;
  return gDrive.Status;
}
EFI_STATUS EFIAPI FakeHealth(DISK_SMART_PROTOCOL *, BOOLEAN *exceeded) {
  if (gDrive.Status == EFI_SUCCESS) *exceeded = gDrive.Exceeded;
  return gDrive.Status;
}
EFI_STATUS EFIAPI FakeIssue(DISK_SMART_PROTOCOL *, UINT8, UINT8, UINT8) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI FakeRead(DISK_SMART_PROTOCOL *This, UINT8 sub, VOID *buffer, UINT8 log, UINT8 count) {
  if (gDrive.Status != EFI_SUCCESS) return gDrive.Status;
  const std::vector<UINT8> *src = nullptr;
  if (This->Kind == KIND_NVME) {
    src = &gDrive.Nvme;
    memcpy(buffer, src->data(), std::min<size_t>(src->size(), count * 4u));
    return EFI_SUCCESS;
  }
  if (sub == 0xD1 && gDrive.ThresholdStatus != EFI_SUCCESS) return gDrive.ThresholdStatus;
  if (sub == 0xD1) src = &gDrive.Thresholds;
  if (sub == 0xD5) gDrive.LogsRead.push_back(log);
  if (sub == 0xD5 && gDrive.FailingLog != 0 && log == gDrive.FailingLog) return EFI_DEVICE_ERROR;
  if (sub == 0xD5 && log == 6) src = &gDrive.SelfTestLog;
  else if (sub == 0xD5 && log == 9) src = &gDrive.SelectiveLog;
  else if (sub == 0xD5 && log == 1) src = &gDrive.ErrorLog;
  else if (sub == 0xD5) src = &gDrive.ErrorLog;
  memcpy(buffer, src->data(), 512);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeWrite(DISK_SMART_PROTOCOL *, UINT8, VOID *, UINT8, UINT8) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI FakeStop(DISK_SMART_PROTOCOL *) {
  ++gDrive.StopCalls;
  return gDrive.Status;
}
EFI_STATUS EFIAPI FakeFetch(DISK_SMART_PROTOCOL *This, VOID **buffer) {
  EFI_STATUS s = host::Firmware::Current().BootServices()->AllocatePool(EfiBootServicesData, 512, buffer);
  if (EFI_ERROR(s)) return s;
  if (gDrive.Status != EFI_SUCCESS) return gDrive.Status;  // the buffer stays the caller's
  memcpy(*buffer, (This->Kind == KIND_NVME ? gDrive.Nvme : gDrive.Data).data(), 512);
  return EFI_SUCCESS;
}


// The NVMe drive's pass-thru (the interface's Device): Identify Controller
// and Identify Namespace, the namespace ids it reports, the commands it got.
struct FakeNvme {
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL Proto;
  EFI_NVM_EXPRESS_PASS_THRU_MODE Mode;
  std::vector<UINT8> Controller = std::vector<UINT8>(4096, 0);
  std::map<UINT32, std::vector<UINT8>> Namespaces;  // every id reported; all zero: inactive
  std::set<UINT32> Failing;                          // Identify Namespace answers EFI_DEVICE_ERROR
  int ControllerCommands = 0, NamespaceCommands = 0, Refused = 0;
};
FakeNvme gNvme;

EFI_STATUS EFIAPI FakePassThru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *, UINT32 nsid,
                               EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *packet, EFI_EVENT) {
  const EFI_NVM_EXPRESS_COMMAND *cmd = packet->NvmeCmd;
  // As OVMF's: an admin command goes to the namespace its Nsid names, into a buffer at IoAlign.
  if (cmd == nullptr || packet->QueueType != NVME_ADMIN_QUEUE || cmd->Nsid != nsid ||
      reinterpret_cast<UINTN>(packet->TransferBuffer) % gNvme.Mode.IoAlign != 0 || (cmd->Cdw0 & 0xFF) != 0x06 ||
      (cmd->Flags & CDW10_VALID) == 0 || packet->TransferLength != 4096) {
    ++gNvme.Refused;
    return EFI_INVALID_PARAMETER;
  }
  const std::vector<UINT8> *src = nullptr;
  static const std::vector<UINT8> kInactive(4096, 0);
  if (cmd->Cdw10 == 0x01 && nsid == 0) {
    ++gNvme.ControllerCommands;
    src = &gNvme.Controller;
  } else if (cmd->Cdw10 == 0x00 && nsid != 0) {
    ++gNvme.NamespaceCommands;
    if (gNvme.Failing.count(nsid)) return EFI_DEVICE_ERROR;
    auto it = gNvme.Namespaces.find(nsid);
    src = it != gNvme.Namespaces.end() ? &it->second : &kInactive;
  } else {
    ++gNvme.Refused;
    return EFI_INVALID_PARAMETER;
  }
  memcpy(packet->TransferBuffer, src->data(), 4096);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeNextNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *, UINT32 *id) {
  auto it = *id == 0xFFFFFFFFu ? gNvme.Namespaces.begin() : gNvme.Namespaces.upper_bound(*id);
  if (it == gNvme.Namespaces.end()) return EFI_NOT_FOUND;
  *id = it->first;
  return EFI_SUCCESS;
}

void PutLe(std::vector<UINT8> &b, size_t at, UINT64 v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<UINT8>(v >> (8 * i));
}

// Identify Namespace: sizes in blocks, the formatted LBA format and its LBADS.
std::vector<UINT8> NamespacePage(UINT64 size, UINT64 capacity, UINT64 used, UINT8 flbas, UINT8 lbads) {
  std::vector<UINT8> b(4096, 0);
  PutLe(b, 0, size, 8);
  PutLe(b, 8, capacity, 8);
  PutLe(b, 16, used, 8);
  b[25] = 1;  // two formats
  b[26] = flbas;
  b[128 + 2] = 9;                      // format 0: 512 bytes
  b[128 + 4 * (flbas & 0x0F) + 2] = lbads;
  return b;
}

class DiagApp : public ::testing::Test {
 protected:
  DiagApp() {
    gDrive = Drive{};
    gDrive.Data.assign(512, 0);
    gDrive.Data[2] = 5;   // Reallocated_Sector_Ct
    gDrive.Data[3] = 0x33;
    gDrive.Data[5] = 100;
    gDrive.Data[6] = 100;
    gDrive.Thresholds.assign(512, 0);
    gDrive.Thresholds[2] = 5;
    gDrive.Thresholds[3] = 36;
    gDrive.SelfTestLog.assign(512, 0);
    gDrive.ErrorLog.assign(512, 0);
    gDrive.SelectiveLog.assign(512, 0);
    gDrive.SelectiveLog[0] = 1;
    gDrive.Nvme.assign(512, 0);
    gDrive.Nvme[1] = 0x3F;
    gDrive.Nvme[2] = 0x01;
    for (auto *p : {&gDrive.Data, &gDrive.Thresholds, &gDrive.SelfTestLog, &gDrive.ErrorLog, &gDrive.SelectiveLog}) {
      diag_test::Page page;
      page.B = *p;
      *p = page.Seal().B;
    }
    memset(&sata_record_, 0, sizeof sata_record_);
    const char model[] = "FAKE SATA DISK  ";
    for (int i = 0; i < 16; i += 2) {
      sata_record_.IdentifyData[54 + i] = static_cast<UINT8>(model[i + 1]);
      sata_record_.IdentifyData[55 + i] = static_cast<UINT8>(model[i]);
    }
    // IDENTIFY DEVICE words: 48-bit addressing (83 bit 10), 16 MiB, SMART on, GPL.
    auto word = [&](int w, UINT16 v) {
      sata_record_.IdentifyData[2 * w] = static_cast<UINT8>(v);
      sata_record_.IdentifyData[2 * w + 1] = static_cast<UINT8>(v >> 8);
    };
    word(80, 0x00F0);
    word(81, 0x0016);
    word(82, 0x4021);
    word(83, 0x7400);
    word(84, 0x4020);
    word(85, 0x4021);
    word(100, 32768);
    word(217, 7200);
    // The NVMe drive, when a test gives it its pass-thru: a Samsung SSD 970 PRO 512GB
    // as its published `smartctl -a -j` shows it (PCI ids 144Dh, NVMe 1.3, one namespace).
    gNvme = FakeNvme{};
    gNvme.Mode = {EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL, 4, 0x10300};
    gNvme.Proto = {&gNvme.Mode, FakePassThru, FakeNextNamespace, nullptr, nullptr};
    PutLe(gNvme.Controller, 0, 0x144D, 2);
    PutLe(gNvme.Controller, 2, 0x144D, 2);
    memcpy(&gNvme.Controller[4], "S463NF0M123456      ", 20);
    memcpy(&gNvme.Controller[24], "Samsung SSD 970 PRO 512GB               ", 40);
    memcpy(&gNvme.Controller[64], "1B2QEXP7", 8);
    PutLe(gNvme.Controller, 80, 0x10300, 4);
    PutLe(gNvme.Controller, 280, 512110190592ull, 8);
    PutLe(gNvme.Controller, 516, 1, 4);
    gNvme.Namespaces[1] = NamespacePage(1000215216, 1000215216, 1000215216, 0, 9);
    Make(&sata_, KIND_AHCI, &sata_record_);
    Make(&nvme_, KIND_NVME, nullptr);
    fw.InstallNew(gDiskSmartProtocolGuid, &sata_);
    fw.InstallNew(gDiskSmartProtocolGuid, &nvme_);
    image_ = fw.CreateImageHandle(nullptr);
  }

  static void Make(DISK_SMART_PROTOCOL *p, DEVICE_KIND kind, void *device) {
    memset(p, 0, sizeof *p);
    p->Revision = DISK_SMART_PROTOCOL_REVISION;
    p->Signature = DISK_SMART_PROTOCOL_SIGNATURE;
    p->RunSelfTest = FakeRun;
    p->QuerySelfTest = FakeQuery;
    p->QueryHealth = FakeHealth;
    p->IssueSmartSubcommand = FakeIssue;
    p->ReadSmartSectors = FakeRead;
    p->WriteSmartSectors = FakeWrite;
    p->StopSelfTest = FakeStop;
    p->FetchSmartData = FakeFetch;
    p->Device = device;
    p->Kind = kind;
  }

  // Runs the tool with these words after its own name; returns the status.
  EFI_STATUS RunTool(std::vector<std::u16string> words) {
    words.insert(words.begin(), u"FS0:\\DiskSmartDiag.efi");
    words_ = std::move(words);
    argv_.clear();
    for (auto &w : words_) argv_.push_back(w.data());
    params_ = {argv_.data(), argv_.size(), nullptr, nullptr, nullptr};
    EFI_GUID guid = EFI_SHELL_PARAMETERS_PROTOCOL_GUID;
    if (fw.Lookup(image_, guid) == nullptr) fw.Install(&image_, guid, &params_);
    fw.console_text.clear();
    size_t before = fw.LiveBlocks();
    EFI_STATUS s = DiskSmartDiagEntry(image_, fw.SystemTable());
    EXPECT_EQ(fw.LiveBlocks(), before) << "pool blocks left";
    EXPECT_EQ(fw.BadFrees(), 0u);
    return s;
  }
  std::string Text() const { return std::string(fw.console_text.begin(), fw.console_text.end()); }
  // The console text without the CR of each line end.
  std::string Lines() const {
    std::string t;
    for (char c : Text())
      if (c != '\r') t += c;
    return t;
  }
  void GivePassThru() { nvme_.Device = &gNvme.Proto; }

  host::Firmware fw;
  DISK_SMART_PROTOCOL sata_, nvme_;
  DISK_SMART_SATA_RECORD sata_record_;
  EFI_HANDLE image_ = nullptr;
  std::vector<std::u16string> words_;
  std::vector<CHAR16 *> argv_;
  EFI_SHELL_PARAMETERS_PROTOCOL params_;
};

bool Has(const std::string &t, const std::string &p) { return t.find(p) != std::string::npos; }

TEST_F(DiagApp, ListsBothKindsWithCrLfLines) {
  EXPECT_EQ(RunTool({}), EFI_SUCCESS);
  std::string t = Text();
  EXPECT_TRUE(Has(t, "   0 SATA FAKE SATA DISK                           PASSED   (no device path)\r\n")) << t;
  EXPECT_TRUE(Has(t, "   1 NVMe (unknown model)                          PASSED   (no device path)\r\n"));
}

// A disk and no option: as smartctl with a device alone, the disk is opened
// and named, and the answer says how to see more (exit 0); a disk that is
// not there is 0x02, the list is not printed in either case.
TEST_F(DiagApp, ADiskAloneIsOpenedAndNamed) {
  EXPECT_EQ(RunTool({u"0"}), EFI_SUCCESS);
  std::string t = Text();
  EXPECT_TRUE(Has(t, "Device Model:     FAKE SATA DISK\r\n")) << t;
  EXPECT_TRUE(Has(t, "Use 'DiskSmartDiag.efi -a 0' to print all of its S.M.A.R.T. information.\r\n")) << t;
  EXPECT_FALSE(Has(t, "DEVICE PATH")) << t;
  EXPECT_FALSE(Has(t, "SMART Attributes")) << t;
  EXPECT_EQ(RunTool({u"7"}), EFIERR(diag::kExitNoDisk));
  EXPECT_FALSE(Has(Text(), "DEVICE PATH")) << Text();
  EXPECT_EQ(RunTool({u"-j", u"0"}), EFI_SUCCESS);
  EXPECT_TRUE(Has(Text(), "\"model_name\": \"FAKE SATA DISK\"")) << Text();
  EXPECT_TRUE(Has(Text(), "\"exit_status\": 0")) << Text();
}

TEST_F(DiagApp, AllOfASataDiskAndItsExitStatus) {
  EXPECT_EQ(RunTool({u"-a", u"0"}), EFI_SUCCESS);
  std::string t = Text();
  EXPECT_TRUE(Has(t, "Device Model:     FAKE SATA DISK\r\n"));
  EXPECT_TRUE(Has(t, "  5 Reallocated_Sector_Ct   0x0033   100   100   036"));
  EXPECT_TRUE(Has(t, "No Errors Logged"));
  EXPECT_TRUE(Has(t, "No self-tests have been logged."));
  gDrive.Exceeded = TRUE;
  gDrive.Data[5] = 30;  // at or below 36 now
  gDrive.Data[511] = static_cast<UINT8>(gDrive.Data[511] + 70);
  EXPECT_EQ(RunTool({u"-H", u"-A", u"0"}), EFIERR(diag::kExitFailing | diag::kExitAttrNow));
  EXPECT_TRUE(Has(Text(), "FAILING_NOW"));
}

TEST_F(DiagApp, JsonIsTheOnlyOutput) {
  GivePassThru();
  EXPECT_EQ(RunTool({u"-a", u"-j", u"1"}), EFI_SUCCESS);
  std::string t = Text();
  std::string json;
  for (char c : t)
    if (c != '\r') json += c;
  std::string why;
  EXPECT_TRUE(diag_test::JsonCheck::Valid(json, &why)) << why << "\n" << json;
  EXPECT_TRUE(Has(json, "\"nvme_smart_health_information_log\""));
  EXPECT_FALSE(Has(json, "DiskSmartDiag 1.0"));
}

// The two faults a drive's pages can plant: an attribute exactly at its
// threshold fails now (0x10, not 0x20), and READ THRESHOLDS failing while the
// data page reads is said and counted (0x04), the attributes still shown.
TEST_F(DiagApp, AttributeAtItsThresholdAndThresholdsThatFail) {
  struct Case {
    const char *Name;
    UINT8 Value, Worst;
    EFI_STATUS Thresholds;
    UINT32 Exit;
    const char *Row;   // the attribute's line in the text table
    const char *Json;  // in the JSON document
  };
  const Case cases[] = {
      {"at the threshold", 36, 36, EFI_SUCCESS, diag::kExitAttrNow,
       "  5 Reallocated_Sector_Ct   0x0033   036   036   036    Pre-fail  Always   FAILING_NOW 0\r\n",
       "\"thresh\": 36,\n        \"when_failed\": \"now\","},
      {"one above it, worst at it", 37, 36, EFI_SUCCESS, diag::kExitAttrPast,
       "  5 Reallocated_Sector_Ct   0x0033   037   036   036    Pre-fail  Always   In_the_past 0\r\n",
       "\"when_failed\": \"past\","},
      {"thresholds unreadable", 36, 36, EFI_DEVICE_ERROR, diag::kExitCommandFailed,
       "  5 Reallocated_Sector_Ct   0x0033   036   036   ---    Pre-fail  Always       -       0\r\n",
       "\"string\": \"Read SMART Thresholds failed; no thresholds shown (EFI_DEVICE_ERROR)\",\n"
       "        \"severity\": \"warning\""},
  };
  for (const Case &c : cases) {
    gDrive.Data[5] = c.Value;
    gDrive.Data[6] = c.Worst;
    diag_test::Page page;
    page.B = gDrive.Data;
    gDrive.Data = page.Seal().B;
    gDrive.ThresholdStatus = c.Thresholds;
    EXPECT_EQ(RunTool({u"-A", u"0"}), EFIERR(c.Exit)) << c.Name;
    EXPECT_TRUE(Has(Text(), c.Row)) << c.Name << "\n" << Text();
    if (c.Thresholds != EFI_SUCCESS)
      EXPECT_TRUE(Has(Text(), "Read SMART Thresholds failed; no thresholds shown (EFI_DEVICE_ERROR)\r\n")) << c.Name;
    EXPECT_EQ(RunTool({u"-a", u"-j", u"0"}), EFIERR(c.Exit)) << c.Name;
    std::string json = Lines();
    std::string why;
    EXPECT_TRUE(diag_test::JsonCheck::Valid(json, &why)) << c.Name << ": " << why;
    EXPECT_TRUE(Has(json, c.Json)) << c.Name << "\n" << json;
    std::string exit = "\"exit_status\": " + std::to_string(c.Exit);
    EXPECT_TRUE(Has(json, exit + "\n") || Has(json, exit + ",")) << c.Name;
    if (c.Thresholds != EFI_SUCCESS) EXPECT_FALSE(Has(json, "\"thresh\"")) << c.Name;
  }
}

TEST_F(DiagApp, InfoOfASataDisk) {
  EXPECT_EQ(RunTool({u"-i", u"0"}), EFI_SUCCESS);
  std::string t = Lines();
  EXPECT_TRUE(Has(t, "=== START OF INFORMATION SECTION ===\nDevice Model:     FAKE SATA DISK\n"));
  EXPECT_TRUE(Has(t, "User Capacity:    16,777,216 bytes\nSector Size:      512 bytes logical/physical\n"
                     "Rotation Rate:    7200 rpm\nATA Version is:   ATA/ATAPI-7 (minor revision code 0x0016)\n"
                     "SMART support is: Available - device has SMART capability.\nSMART support is: Enabled\n"
                     "Device type:      SATA\n"))
      << t;
  EXPECT_FALSE(Has(t, "START OF READ SMART DATA SECTION"));  // the information section alone
  EXPECT_EQ(RunTool({u"--info", u"-j", u"0"}), EFI_SUCCESS);
  std::string json = Lines();
  EXPECT_TRUE(diag_test::JsonCheck::Valid(json));
  EXPECT_TRUE(Has(json, "\"user_capacity\": {\n    \"blocks\": 32768,\n    \"bytes\": 16777216\n  },"));
  EXPECT_TRUE(Has(json, "\"rotation_rate\": 7200,"));
  EXPECT_TRUE(Has(json, "\"smart_support\": {\n    \"available\": true,\n    \"enabled\": true\n  }"));
  EXPECT_FALSE(Has(json, "smart_status"));
  // -H alone keeps the short section.
  EXPECT_EQ(RunTool({u"-H", u"0"}), EFI_SUCCESS);
  EXPECT_FALSE(Has(Text(), "User Capacity:"));
  // -a: the GPL capability beside the other capabilities.
  EXPECT_EQ(RunTool({u"-a", u"-j", u"0"}), EFI_SUCCESS);
  EXPECT_TRUE(Has(Lines(), "\"gp_logging_supported\": true"));
}

TEST_F(DiagApp, InfoOfAnNvmeDriveAndItsNamespaces) {
  GivePassThru();
  EXPECT_EQ(RunTool({u"-i", u"-j", u"1"}), EFI_SUCCESS);
  std::string json = Lines();
  std::string why;
  EXPECT_TRUE(diag_test::JsonCheck::Valid(json, &why)) << why;
  EXPECT_TRUE(Has(json, "\"model_name\": \"Samsung SSD 970 PRO 512GB\",\n  \"serial_number\": \"S463NF0M123456\",\n"
                        "  \"firmware_version\": \"1B2QEXP7\",\n  \"nvme_pci_vendor\": {\n    \"id\": 5197,\n"
                        "    \"subsystem_id\": 5197\n  },\n  \"nvme_total_capacity\": 512110190592,\n"
                        "  \"nvme_version\": {\n    \"string\": \"1.3\",\n    \"value\": 66304\n  },\n"
                        "  \"nvme_number_of_namespaces\": 1,\n  \"nvme_namespaces\": [\n    {\n      \"id\": 1,\n"
                        "      \"size\": {\n        \"blocks\": 1000215216,\n        \"bytes\": 512110190592\n      },"))
      << json;
  EXPECT_TRUE(Has(json, "\"formatted_lba_size\": 512\n    }\n  ],\n  \"user_capacity\": {\n    \"blocks\": 1000215216,\n"
                        "    \"bytes\": 512110190592\n  },\n  \"logical_block_size\": 512,\n"
                        "  \"smart_support\": {\n    \"available\": true,\n    \"enabled\": true\n  }"));
  EXPECT_EQ(gNvme.NamespaceCommands, 1);
  EXPECT_EQ(gNvme.Refused, 0);

  // Three ids reported, the middle one inactive (all zero), the last thin and
  // formatted with 4096-byte blocks: two namespaces shown, no user_capacity.
  PutLe(gNvme.Controller, 516, 3, 4);
  gNvme.Namespaces[2] = std::vector<UINT8>(4096, 0);
  gNvme.Namespaces[3] = NamespacePage(262144, 131072, 4096, 1, 12);
  gNvme.NamespaceCommands = 0;
  EXPECT_EQ(RunTool({u"-i", u"-j", u"1"}), EFI_SUCCESS);
  json = Lines();
  EXPECT_TRUE(diag_test::JsonCheck::Valid(json));
  EXPECT_EQ(gNvme.NamespaceCommands, 3);
  EXPECT_TRUE(Has(json, "\"id\": 3,\n      \"size\": {\n        \"blocks\": 262144,\n        \"bytes\": 1073741824\n"
                        "      },\n      \"capacity\": {\n        \"blocks\": 131072,\n        \"bytes\": 536870912\n      },\n"
                        "      \"utilization\": {\n        \"blocks\": 4096,\n        \"bytes\": 16777216\n      },\n"
                        "      \"formatted_lba_size\": 4096\n    }\n  ],"))
      << json;
  EXPECT_FALSE(Has(json, "\"id\": 2,"));
  EXPECT_FALSE(Has(json, "user_capacity"));
  EXPECT_EQ(RunTool({u"-i", u"1"}), EFI_SUCCESS);
  std::string t = Lines();
  EXPECT_TRUE(Has(t, "PCI Vendor/Subsystem ID: 0x144d\nTotal NVM Capacity: 512,110,190,592 bytes\nNVMe Version:     1.3\n"
                     "Number of Namespaces: 3\n"
                     "Namespace 1 Size/Capacity: 512,110,190,592 bytes\nNamespace 1 Formatted LBA Size: 512\n"
                     "Namespace 3 Size: 1,073,741,824 bytes\nNamespace 3 Capacity: 536,870,912 bytes\n"
                     "Namespace 3 Utilization: 16,777,216 bytes\nNamespace 3 Formatted LBA Size: 4096\n"))
      << t;

  // One namespace whose command fails: the others shown, noted, exit bit 0x04.
  gNvme.Failing.insert(1);
  EXPECT_EQ(RunTool({u"-i", u"-j", u"1"}), EFIERR(diag::kExitCommandFailed));
  json = Lines();
  EXPECT_TRUE(diag_test::JsonCheck::Valid(json));
  EXPECT_TRUE(Has(json, "\"string\": \"Identify Namespace failed; a namespace is left out (EFI_DEVICE_ERROR)\""));
  EXPECT_TRUE(Has(json, "\"nvme_namespaces\": [\n    {\n      \"id\": 3,"));
}

// Identify Namespace is a command of -i and -a only: the list and the other
// commands send Identify Controller alone, once per NVMe drive.
TEST_F(DiagApp, IdentifyNamespaceOnlyForInformation) {
  GivePassThru();
  struct Case {
    std::vector<std::u16string> Words;
    int NamespaceCommands;
  };
  const Case cases[] = {{{}, 0},
                        {{u"-H", u"1"}, 0},
                        {{u"-A", u"-j", u"1"}, 0},
                        {{u"-r", u"2", u"1"}, 0},
                        {{u"-i", u"1"}, 1},
                        {{u"-a", u"1"}, 1},
                        {{u"-i", u"0"}, 0}};
  for (const Case &c : cases) {
    gNvme.ControllerCommands = gNvme.NamespaceCommands = 0;
    RunTool(c.Words);
    EXPECT_EQ(gNvme.ControllerCommands, 1) << c.Words.size();
    EXPECT_EQ(gNvme.NamespaceCommands, c.NamespaceCommands) << (c.Words.empty() ? "" : "with options");
  }
  EXPECT_EQ(gNvme.Refused, 0);
}

TEST_F(DiagApp, NvmeWarningFlagsInJson) {
  GivePassThru();
  gDrive.Exceeded = TRUE;
  gDrive.Nvme[0] = 0x05;  // spare below threshold, reliability degraded
  EXPECT_EQ(RunTool({u"-H", u"-j", u"1"}), EFIERR(diag::kExitFailing));
  EXPECT_TRUE(Has(Lines(), "\"smart_status\": {\n    \"passed\": false,\n    \"nvme\": {\n      \"value\": 5,\n"
                           "      \"spare_below_threshold\": true,\n      \"temperature_above_or_below_threshold\": false,\n"
                           "      \"reliability_degraded\": true,\n      \"media_read_only\": false,\n"
                           "      \"volatile_memory_backup_failed\": false,\n      \"persistent_memory_region_unreliable\": false,\n"
                           "      \"other\": 0\n    }\n  },"))
      << Lines();
  // No warning: the value alone.
  gDrive.Exceeded = FALSE;
  gDrive.Nvme[0] = 0;
  EXPECT_EQ(RunTool({u"-H", u"-j", u"1"}), EFI_SUCCESS);
  EXPECT_TRUE(Has(Lines(), "\"nvme\": {\n      \"value\": 0\n    }"));
}

TEST_F(DiagApp, InfoWithoutIdentifyController) {
  // No pass-thru behind the NVMe interface: -i says so and counts a failed command.
  EXPECT_EQ(RunTool({u"-i", u"1"}), EFIERR(diag::kExitCommandFailed));
  EXPECT_TRUE(Has(Text(), "Identify Controller failed; no controller or namespace data shown (EFI_NOT_FOUND)"));
}

TEST_F(DiagApp, DriveThatAnswersNothing) {
  gDrive.Status = EFI_DEVICE_ERROR;
  EXPECT_EQ(RunTool({}), EFIERR(diag::kExitCommandFailed));
  EXPECT_TRUE(Has(Text(), "UNKNOWN"));
  EXPECT_EQ(RunTool({u"-a", u"0"}), EFIERR(diag::kExitCommandFailed));
  std::string t = Text();
  EXPECT_TRUE(Has(t, "SMART overall-health self-assessment: the drive did not answer (EFI_DEVICE_ERROR)"));
  EXPECT_TRUE(Has(t, "Read SMART Data failed (EFI_DEVICE_ERROR)"));
  EXPECT_TRUE(Has(t, "Read SMART Error Log failed (EFI_DEVICE_ERROR)"));
  EXPECT_TRUE(Has(t, "Read SMART Self-test Log failed (EFI_DEVICE_ERROR)"));
  EXPECT_EQ(RunTool({u"-A", u"-j", u"1"}), EFIERR(diag::kExitCommandFailed));
  EXPECT_TRUE(Has(Text(), "\"string\": \"Read NVMe SMART/Health Information failed (EFI_DEVICE_ERROR)\""));
}

// The selective self-test log: with -a only where the data page says the
// drive has selective self-tests (offline capability bit 6), as smartctl's
// -a; -l selective alone says when the drive has none; not for NVMe.
TEST_F(DiagApp, SelectiveLogWhereTheDriveHasIt) {
  EXPECT_EQ(RunTool({u"-a", u"0"}), EFI_SUCCESS);
  EXPECT_FALSE(Has(Text(), "SMART Selective self-test log")) << Text();
  EXPECT_EQ(std::count(gDrive.LogsRead.begin(), gDrive.LogsRead.end(), 9), 0);
  EXPECT_EQ(RunTool({u"-l", u"selective", u"0"}), EFI_SUCCESS);
  EXPECT_TRUE(Has(Text(), "Selective Self-tests/Logging not supported\r\n")) << Text();

  gDrive.Data[367] = 0x40;
  gDrive.Data[511] = static_cast<UINT8>(gDrive.Data[511] - 0x40);
  EXPECT_EQ(RunTool({u"-a", u"0"}), EFI_SUCCESS);
  EXPECT_TRUE(Has(Text(), "SMART Selective self-test log data structure revision number 1\r\n")) << Text();
  EXPECT_TRUE(Has(Text(), "    1        0        0  Not_testing\r\n")) << Text();
  EXPECT_EQ(std::count(gDrive.LogsRead.begin(), gDrive.LogsRead.end(), 9), 1);
  // Asked for alone, under the data section's header as the other logs.
  EXPECT_EQ(RunTool({u"-l", u"selective", u"0"}), EFI_SUCCESS);
  EXPECT_TRUE(Has(Text(), "=== START OF READ SMART DATA SECTION ===\r\n")) << Text();
  EXPECT_TRUE(Has(Text(), "SMART Selective self-test log data structure revision number 1\r\n")) << Text();
  EXPECT_EQ(RunTool({u"-a", u"-j", u"0"}), EFI_SUCCESS);
  EXPECT_TRUE(Has(Text(), "\"ata_smart_selective_self_test_log\": {")) << Text();
  // The log unreadable: said, and counted as a failed command (0x04).
  gDrive.FailingLog = 9;
  EXPECT_EQ(RunTool({u"-l", u"selective", u"0"}), EFIERR(diag::kExitCommandFailed));
  EXPECT_TRUE(Has(Text(), "Read SMART Selective Self-test Log failed (EFI_DEVICE_ERROR)\r\n")) << Text();
  EXPECT_FALSE(Has(Text(), "SMART Selective self-test log data structure")) << Text();
  gDrive.FailingLog = 0;
  EXPECT_EQ(RunTool({u"-l", u"selective", u"1"}), EFIERR(diag::kExitCommandFailed));
  EXPECT_TRUE(Has(Text(), "-l selective is an ATA command")) << Text();
}

// The attribute names that depend on the kind of drive follow IDENTIFY word
// 217 (7200 rpm here): 233 is a solid-state drive's Media_Wearout_Indicator,
// on a rotating drive Unknown_HDD_Attribute.
TEST_F(DiagApp, DefaultNamesFollowTheDrivesRotation) {
  diag_test::Page page;
  page.B = gDrive.Data;
  page[14] = 233;
  page[15] = 0x32;
  page[17] = 100;
  page[18] = 100;
  gDrive.Data = page.Seal().B;
  EXPECT_EQ(RunTool({u"-A", u"0"}), EFI_SUCCESS);
  EXPECT_TRUE(Has(Text(), "233 Unknown_HDD_Attribute")) << Text();
  EXPECT_FALSE(Has(Text(), "Media_Wearout_Indicator")) << Text();
}

TEST_F(DiagApp, SelfTestCommandsReachOnlySata) {
  EXPECT_EQ(RunTool({u"-t", u"short", u"0"}), EFI_SUCCESS);
  EXPECT_TRUE(Has(Text(), "Please wait 2 minutes for test to complete."));
  EXPECT_EQ(RunTool({u"-X", u"1"}), EFIERR(diag::kExitCommandFailed));
  EXPECT_TRUE(Has(Text(), "-X is an ATA command: this disk is an NVMe drive"));
  EXPECT_EQ(gDrive.RunCalls, 1);
  EXPECT_EQ(gDrive.StopCalls, 0);
}

TEST_F(DiagApp, BadInputAndPoolFailures) {
  EXPECT_EQ(RunTool({u"-H", u"2"}), EFIERR(diag::kExitNoDisk));
  EXPECT_TRUE(Has(Text(), "DISK 2: no such disk"));
  // No shell protocol in this firmware: a mapping name cannot be looked up.
  EXPECT_EQ(RunTool({u"-H", u"blk0"}), EFIERR(diag::kExitNoDisk));
  EXPECT_TRUE(Has(Text(), "no shell protocol: give the disk's number from the list"));
  EXPECT_EQ(RunTool({u"-Z"}), EFIERR(diag::kExitCommandLine));
  // Each allocation refused in turn, and all after it: a failure, never a
  // section silently left out, and nothing left in pool.
  GivePassThru();
  for (const char16_t *disk : {u"0", u"1"}) {
    size_t before = fw.Calls(host::Svc::AllocatePool);
    ASSERT_EQ(RunTool({u"-a", disk}), EFI_SUCCESS) << Text();
    int allocations = static_cast<int>(fw.Calls(host::Svc::AllocatePool) - before);
    // SATA: the list, Identify Controller of the other disk, data page, thresholds, two logs;
    // NVMe: the list, Identify Controller, Identify Namespace's buffer and records, the log.
    EXPECT_GE(allocations, 5);
    for (int nth = 1; nth <= allocations; ++nth) {
      fw.Fail(host::Svc::AllocatePool, EFI_OUT_OF_RESOURCES, nth, -1);
      EFI_STATUS s = RunTool({u"-a", disk});
      EXPECT_EQ(s, EFIERR(diag::kExitCommandFailed)) << nth << "\n" << Text();
      fw.ClearFailures();
    }
  }
}

}  // namespace
