// The standard headers most of the library's modules include, precompiled
// once per floor in the sanitizer builds (not in the library as users build
// it, where every module stands on its own includes).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>
