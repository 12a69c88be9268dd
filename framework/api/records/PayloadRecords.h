#pragma once

// The endpoint records together with the JSON library and the list helpers.

#include "framework/api/records/PayloadRecordTypes.h"
#include "framework/api/records/WireRecords.h"
#include "platform/json/Json.h"
