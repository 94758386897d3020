// The whole public interface of the platform file-system layer.
#pragma once

#include "kestrom/platform/access.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/file_watch.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/paths.hpp"
#include "kestrom/platform/relative_path.hpp"
#include "kestrom/platform/replace.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/seams.hpp"
#include "kestrom/platform/tree.hpp"
