#pragma once

// The File Provider framework as the extension sees it, in one include.
#include "platform/fileprovider/ContentType.h"
#include "platform/fileprovider/Enumeration.h"
#include "platform/fileprovider/FileProviderError.h"
#include "platform/fileprovider/Identifiers.h"
#include "platform/fileprovider/Item.h"
#include "platform/fileprovider/Manager.h"
#include "platform/fileprovider/Options.h"
#include "platform/fileprovider/Pasteboard.h"
#include "platform/fileprovider/Progress.h"
#include "platform/fileprovider/ReplicatedExtension.h"
