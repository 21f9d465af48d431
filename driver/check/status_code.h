// The driver's one status code: a drive reported an exceeded S.M.A.R.T.
// threshold.
#pragma once
#include "entry/driver.h"

// Reports EFI_ERROR_CODE | EFI_ERROR_MAJOR with EFI_IO_BUS_ATA_ATAPI |
// EFI_IOB_ATA_BUS_SMART_OVERTHRESHOLD, instance 0, no caller id, no data,
// the same for every drive. The status code protocol is looked up at the
// first report that finds it and kept in gDriver.StatusCode from then on;
// until then a failed lookup is returned and nothing is reported. Otherwise
// returns ReportStatusCode's status unchanged.
EFI_STATUS ReportSmartFailure();
