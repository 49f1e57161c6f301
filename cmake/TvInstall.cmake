# What `cmake --install` puts where, each deliverable in the folder where the program that uses it
# looks (DESTDIR stages all of it):
#  - the engines tvengine.so and tvgost.so in OpenSSL's engines folder, so `-engine tvengine`
#    finds them by name;
#  - tvcrypt, softtoken-util and tvgost-token in the programs' folder;
#  - the native-messaging hosts tvlink and tvplugin-host in <libdir>/tavinel, with the plug-in
#    libraries and the software token beside them, where both look for them;
#  - a p11-kit module file naming the software token, in p11-kit's folder of module files;
#  - the page-route extension in <datadir>/tavinel/extension, to load unpacked;
#  - the hosts' manifests for Chromium, naming the installed programs and the one extension each
#    lets start them.
# The manifests and the module file name installed paths, so they are written at install time,
# from the prefix the installation uses (`cmake --install --prefix` included).
include(GNUInstallDirs)

pkg_get_variable(TV_OPENSSL_ENGINESDIR libcrypto enginesdir)
pkg_get_variable(TV_P11KIT_MODULE_CONFIGS p11-kit-1 p11_module_configs)
set(TV_INSTALL_ENGINESDIR "${TV_OPENSSL_ENGINESDIR}" CACHE PATH
    "Where OpenSSL looks for engines by name")
set(TV_INSTALL_P11KIT_MODULESDIR "${TV_P11KIT_MODULE_CONFIGS}" CACHE PATH
    "Where p11-kit reads module files")
set(TV_INSTALL_NATIVE_MESSAGING_DIR "/etc/chromium/native-messaging-hosts" CACHE PATH
    "Where Chromium reads the native-messaging host manifests of every user")
set(TV_TVLINK_EXTENSION_ID "" CACHE STRING
    "The extension that tvlink's manifest lets start it (empty: the test extension)")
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
set(tvlink_extension_id "${TV_TVLINK_EXTENSION_ID}")
if(NOT tvlink_extension_id)
    tv_extension_id("${CMAKE_SOURCE_DIR}/browser/tvlink-test-extension/manifest.json"
                    tvlink_extension_id)
endif()

install(CODE "
set(TV_NM_FUNCTIONS \"${TV_NM_FUNCTIONS}\")
set(TV_STAGE \"${CMAKE_BINARY_DIR}/install-generated\")
set(TV_PKGLIBDIR \"\${CMAKE_INSTALL_PREFIX}/${TV_INSTALL_PKGLIBDIR}\")
set(TV_NATIVE_MESSAGING_DIR \"${TV_INSTALL_NATIVE_MESSAGING_DIR}\")
set(TV_P11KIT_MODULESDIR \"${TV_INSTALL_P11KIT_MODULESDIR}\")
set(TV_PLUGIN_EXTENSION_ID \"${TV_PLUGIN_EXTENSION_ID}\")
set(TV_TVLINK_EXTENSION_ID \"${tvlink_extension_id}\")
")
install(SCRIPT "${CMAKE_CURRENT_LIST_DIR}/TvInstallGenerated.cmake")
