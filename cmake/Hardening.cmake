# The hardening Debian gives its packages (dpkg-buildflags with hardening=+all), applied to every
# program and library this project builds: fortified libc calls, stack protector and stack clash
# protection, control-flow protection, position-independent executables, full RELRO with bind-now.
# The sanitizer and fuzz presets turn it off: their runtimes bring their own checks, and
# _FORTIFY_SOURCE needs an optimised build. tests/unit/hardening checks the built programs.
option(VOSTREL_HARDEN "Build with Debian's hardening flags" ON)

if(VOSTREL_HARDEN)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)

  # Fortification works only when the compiler optimises; a Debug build leaves it out rather than
  # fail on glibc's warning.
  add_compile_options(
    "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>"
    -fstack-protector-strong
    -fstack-clash-protection
    -Wformat
    -Werror=format-security)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|i.86")
    add_compile_options(-fcf-protection)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
    add_compile_options(-mbranch-protection=standard)
  endif()
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
