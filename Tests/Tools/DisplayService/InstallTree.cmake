# Installs the build into a scratch prefix and checks that exactly the shipped files arrive:
# the programs, the settings template, the driver package and the third-party notices, never
# a test program.
#   cmake -DBUILD=<build folder> -DSCRATCH=<folder> -P InstallTree.cmake
file(REMOVE_RECURSE ${SCRATCH})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${SCRATCH}
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
file(GLOB_RECURSE installed RELATIVE ${SCRATCH} ${SCRATCH}/*)
list(SORT installed)
set(expected
  lib/PondrellScreen/Drivers/VDD/vdd_settings.xml
  lib/PondrellScreen/PondrellDisplayHelper
  lib/PondrellScreen/PondrellDisplayService
  lib/PondrellScreen/PondrellDriverInstaller
  lib/PondrellScreen/PondrellScreen
  lib/PondrellScreen/ThirdPartyNotices.txt
  lib/PondrellScreen/VirtualDisplayDriver.inf)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed: ${installed}\nexpected: ${expected}")
endif()
file(REMOVE_RECURSE ${SCRATCH})
