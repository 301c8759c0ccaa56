#pragma once

// Tests of a feature that the build may leave out (CMake HOPWATCH_UPDATER, HOPWATCH_CLOUD_LINK,
// HOPWATCH_PUBLIC_IP) start with one of these: without the feature they are skipped, saying why.
#include <gtest/gtest.h>

#ifdef HOPWATCH_NO_UPDATER
#define HOPWATCH_NEEDS_UPDATER() GTEST_SKIP() << "built without the self-updater (HOPWATCH_UPDATER=OFF)"
#else
#define HOPWATCH_NEEDS_UPDATER() static_cast<void>(0)
#endif

#ifdef HOPWATCH_NO_CLOUD_LINK
#define HOPWATCH_NEEDS_CLOUD_LINK() GTEST_SKIP() << "built without the cloud link (HOPWATCH_CLOUD_LINK=OFF)"
#else
#define HOPWATCH_NEEDS_CLOUD_LINK() static_cast<void>(0)
#endif

#ifdef HOPWATCH_NO_PUBLIC_IP
#define HOPWATCH_NEEDS_PUBLIC_IP() GTEST_SKIP() << "built without the public-IP services (HOPWATCH_PUBLIC_IP=OFF)"
#else
#define HOPWATCH_NEEDS_PUBLIC_IP() static_cast<void>(0)
#endif
