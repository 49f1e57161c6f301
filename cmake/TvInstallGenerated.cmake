# Run by `cmake --install` (set up in TvInstall.cmake): writes the files that name installed paths
# under the installation's prefix, Chromium's host manifests and the software token's p11-kit
# module file, and installs them, each folder below the prefix unless it is absolute.
file(MAKE_DIRECTORY "${TV_STAGE}")
foreach(folder TV_NATIVE_MESSAGING_DIR TV_P11KIT_MODULESDIR)
    if(NOT IS_ABSOLUTE "${${folder}}")
        set(${folder} "${CMAKE_INSTALL_PREFIX}/${${folder}}")
    endif()
endforeach()

# Writes the manifest of a host with the shell function of the per-user installers, then installs
# it. Arguments: the function, the manifest's file name, the installed program, the extension id.
function(tv_install_host_manifest writer name program extension)
    execute_process(
        COMMAND bash -c ". \"$0\" && ${writer} \"$1\" \"$2\" \"$3\"" "${TV_NM_FUNCTIONS}"
                "${TV_STAGE}" "${program}" "${extension}"
        OUTPUT_QUIET RESULT_VARIABLE failed)
    if(failed OR NOT EXISTS "${TV_STAGE}/${name}")
        message(FATAL_ERROR "Cannot write the host manifest ${name}")
    endif()
    file(INSTALL DESTINATION "${TV_NATIVE_MESSAGING_DIR}" TYPE FILE FILES "${TV_STAGE}/${name}")
endfunction()
file(REMOVE "${TV_STAGE}/com.morvik.tvlink.json" "${TV_STAGE}/com.morvik.tavinel.plugin.json")
if(TV_TVLINK_EXTENSION_ID STREQUAL "")
    message(STATUS "Not installed: tvlink's host manifest (no extension named for it: "
                   "TV_TVLINK_EXTENSION_ID)")
elseif(NOT TV_TVLINK_EXTENSION_ID MATCHES "^[a-p]+$")
    message(FATAL_ERROR "TV_TVLINK_EXTENSION_ID ${TV_TVLINK_EXTENSION_ID} is no extension id")
else()
    tv_install_host_manifest(nm_write_tvlink_manifest com.morvik.tvlink.json
                             "${TV_PKGLIBDIR}/tvlink" "${TV_TVLINK_EXTENSION_ID}")
endif()
tv_install_host_manifest(nm_write_plugin_manifest com.morvik.tavinel.plugin.json
                         "${TV_PKGLIBDIR}/tvplugin-host" "${TV_PLUGIN_EXTENSION_ID}")

file(WRITE "${TV_STAGE}/tvpkcs11onyx.module"
     "# The Tavinel software token: a PKCS#11 module for trying the system, with its keys in\n"
     "# files of the user's state folder (TV_SOFTTOKEN_DIR), not in hardware.\n"
     "module: ${TV_PKGLIBDIR}/libtvpkcs11onyx.so\n")
file(INSTALL DESTINATION "${TV_P11KIT_MODULESDIR}" TYPE FILE FILES "${TV_STAGE}/tvpkcs11onyx.module")
