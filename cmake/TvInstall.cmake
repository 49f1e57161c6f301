# What `cmake --install` puts where. Everything goes under the installation's prefix
# (`cmake --install --prefix` included), and DESTDIR stages all of it; each folder of another
# program's is the same path below the prefix as on the system, so that `--prefix /usr` puts the
# files where those programs look:
#  - the engines tvengine.so and tvgost.so in OpenSSL's engines folder (lib/<arch>/engines-3), so
#    `-engine tvengine` finds them by name;
#  - tvcrypt, softtoken-util and tvgost-token in the programs' folder;
#  - the native-messaging hosts tvlink and tvplugin-host in <libdir>/tavinel, with the plug-in
#    libraries and the software token beside them, where both look for them;
#  - a p11-kit module file naming the software token, in p11-kit's folder of module files
#    (share/p11-kit/modules);
#  - the page-route extension in <datadir>/tavinel/extension, to load unpacked;
#  - the hosts' manifests for Chromium (etc/chromium/native-messaging-hosts), naming the installed
#    programs and the one extension each lets start them. tvlink's is written only when an
#    extension is named for it (TV_TVLINK_EXTENSION_ID, when configuring or installing): no
#    extension is let in by default, least of all the tests' own.
# Each folder is a setting; an absolute one (/etc/chromium/native-messaging-hosts for a system's
# Chromium) is used as it is.
# The manifests and the module file name installed paths, so they are written at install time,
# from the prefix the installation uses.
include(GNUInstallDirs)

# A system folder as the same path below the prefix: /usr/share/x becomes share/x.
function(tv_below_prefix system fallback result)
    if(system MATCHES "^/usr/(.+)$")
        set(${result} "${CMAKE_MATCH_1}" PARENT_SCOPE)
    else()
        set(${result} "${fallback}" PARENT_SCOPE)
    endif()
endfunction()
pkg_get_variable(TV_OPENSSL_ENGINESDIR libcrypto enginesdir)
pkg_get_variable(TV_P11KIT_MODULE_CONFIGS p11-kit-1 p11_module_configs)
tv_below_prefix("${TV_OPENSSL_ENGINESDIR}" "${CMAKE_INSTALL_LIBDIR}/engines-3" tv_enginesdir)
tv_below_prefix("${TV_P11KIT_MODULE_CONFIGS}" "${CMAKE_INSTALL_DATADIR}/p11-kit/modules"
                tv_p11kit_modulesdir)
# A build configured before kept the system's own folders as its defaults: they give way to these.
foreach(setting_and_old IN ITEMS "TV_INSTALL_ENGINESDIR|${TV_OPENSSL_ENGINESDIR}"
        "TV_INSTALL_P11KIT_MODULESDIR|${TV_P11KIT_MODULE_CONFIGS}"
        "TV_INSTALL_NATIVE_MESSAGING_DIR|/etc/chromium/native-messaging-hosts")
    string(REPLACE "|" ";" setting_and_old "${setting_and_old}")
    list(GET setting_and_old 0 setting)
    list(GET setting_and_old 1 old)
    get_property(type CACHE ${setting} PROPERTY TYPE)
    if(type STREQUAL "PATH" AND "${${setting}}" STREQUAL old)
        unset(${setting} CACHE)
    endif()
endforeach()
set(TV_INSTALL_ENGINESDIR "${tv_enginesdir}" CACHE STRING
    "Where OpenSSL looks for engines by name (below the prefix unless absolute)")
set(TV_INSTALL_P11KIT_MODULESDIR "${tv_p11kit_modulesdir}" CACHE STRING
    "Where p11-kit reads module files (below the prefix unless absolute)")
set(TV_INSTALL_NATIVE_MESSAGING_DIR "${CMAKE_INSTALL_SYSCONFDIR}/chromium/native-messaging-hosts"
    CACHE STRING "Where Chromium reads the host manifests of every user (below the prefix unless absolute)")
set(TV_TVLINK_EXTENSION_ID "" CACHE STRING
    "The extension that tvlink's manifest lets start it (empty: no manifest for tvlink)")
set(TV_INSTALL_PKGLIBDIR "${CMAKE_INSTALL_LIBDIR}/tavinel")
set(TV_INSTALL_EXTENSIONDIR "${CMAKE_INSTALL_DATADIR}/tavinel/extension")

install(TARGETS tvengine tvgost_module LIBRARY DESTINATION "${TV_INSTALL_ENGINESDIR}")
install(TARGETS tvcrypt softtoken-util tvgost-token RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(TARGETS tvlink tvplugin-host RUNTIME DESTINATION "${TV_INSTALL_PKGLIBDIR}")
install(TARGETS npTavinelPlugin npQuorvex softtoken LIBRARY DESTINATION "${TV_INSTALL_PKGLIBDIR}")
install(DIRECTORY browser/extension/ DESTINATION "${TV_INSTALL_EXTENSIONDIR}")

# The extension ids follow from the extensions' manifest keys, as the per-user installers compute
# them (scripts/native-messaging-host.sh).
set(TV_NM_FUNCTIONS "${CMAKE_SOURCE_DIR}/scripts/native-messaging-host.sh")
function(tv_extension_id manifest result)
    execute_process(
        COMMAND bash -c ". \"$0\" && nm_extension_id \"$1\"" "${TV_NM_FUNCTIONS}" "${manifest}"
        OUTPUT_VARIABLE id OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed OR NOT id MATCHES "^[a-p]+$")
        message(FATAL_ERROR "No extension id from ${manifest}")
    endif()
    set(${result} "${id}" PARENT_SCOPE)
endfunction()
tv_extension_id("${CMAKE_SOURCE_DIR}/browser/extension/manifest.json" TV_PLUGIN_EXTENSION_ID)

# Settings of the install step; the folders are made absolute there, below the prefix it uses.
# An installation names tvlink's extension as well with -DTV_TVLINK_EXTENSION_ID=<id> on
# `cmake -P <build>/cmake_install.cmake`.
install(CODE "
set(TV_NM_FUNCTIONS \"${TV_NM_FUNCTIONS}\")
set(TV_STAGE \"${CMAKE_BINARY_DIR}/install-generated\")
set(TV_PKGLIBDIR \"\${CMAKE_INSTALL_PREFIX}/${TV_INSTALL_PKGLIBDIR}\")
set(TV_NATIVE_MESSAGING_DIR \"${TV_INSTALL_NATIVE_MESSAGING_DIR}\")
set(TV_P11KIT_MODULESDIR \"${TV_INSTALL_P11KIT_MODULESDIR}\")
set(TV_PLUGIN_EXTENSION_ID \"${TV_PLUGIN_EXTENSION_ID}\")
if(NOT DEFINED TV_TVLINK_EXTENSION_ID)
    set(TV_TVLINK_EXTENSION_ID \"${TV_TVLINK_EXTENSION_ID}\")
endif()
")
install(SCRIPT "${CMAKE_CURRENT_LIST_DIR}/TvInstallGenerated.cmake")
