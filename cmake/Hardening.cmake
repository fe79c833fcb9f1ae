# The hardening Debian gives its packages (dpkg-buildflags with hardening=+all), applied to every
# program and library this project builds: fortified libc calls, stack protector and stack clash
# protection, control-flow protection, position-independent executables, full RELRO with bind-now.
# The sanitizer and fuzz presets turn it off: their runtimes bring their own checks, and
# _FORTIFY_SOURCE needs an optimised build. tests/unit/hardening checks the built programs.
option(VOSTREL_HARDEN "Build with Debian's hardening flags" ON)

# CMake takes CFLAGS and CXXFLAGS from the environment but not CPPFLAGS, where dpkg-buildflags puts
# the preprocessor's part of the hardening (-D_FORTIFY_SOURCE=2, -Wdate-time): a packager's CPPFLAGS
# are passed on to every compile line, whether or not this project adds hardening of its own.
separate_arguments(packager_cppflags UNIX_COMMAND "$ENV{CPPFLAGS}")
if(packager_cppflags)
  add_compile_options(${packager_cppflags})
endif()

if(VOSTREL_HARDEN)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)

  # A packager's own flags (dpkg-buildflags through CFLAGS, CXXFLAGS and CPPFLAGS) win: a flag of the
  # same kind given there is not added again, and their _FORTIFY_SOURCE level is kept.
  set(given_flags "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS} $ENV{CPPFLAGS}")
  set(hardening_flags "")
  # Fortification works only when the compiler optimises; a Debug build leaves it out rather than
  # fail on glibc's warning.
  if(NOT given_flags MATCHES "_FORTIFY_SOURCE")
    list(APPEND hardening_flags "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>"
         "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>")
  endif()
  if(NOT given_flags MATCHES "-f(no-)?stack-protector")
    list(APPEND hardening_flags -fstack-protector-strong)
  endif()
  if(NOT given_flags MATCHES "-f(no-)?stack-clash-protection")
    list(APPEND hardening_flags -fstack-clash-protection)
  endif()
  if(NOT given_flags MATCHES "-Wformat")
    list(APPEND hardening_flags -Wformat -Werror=format-security)
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|i.86")
    if(NOT given_flags MATCHES "-fcf-protection")
      list(APPEND hardening_flags -fcf-protection)
    endif()
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
    if(NOT given_flags MATCHES "-mbranch-protection")
      list(APPEND hardening_flags -mbranch-protection=standard)
    endif()
  endif()
  add_compile_options(${hardening_flags})
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
