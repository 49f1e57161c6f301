// The token context: one loaded and initialised PKCS#11 module.
#include <cstring>
#include <string>

#include "libp11-int.h"
#include "tv/pkcs11_function_list.h"

PKCS11_CTX* PKCS11_CTX_new() {
    ERR_load_PKCS11_strings();
    // If the private part cannot be allocated, the context is freed and NULL is returned.
    auto* ctx = static_cast<PKCS11_CTX*>(pkcs11_malloc(sizeof(PKCS11_CTX)));
    if (ctx == nullptr) {
        return nullptr;
    }
    ctx->_private = pkcs11_malloc(sizeof(PKCS11_ctx_private));
    if (ctx->_private == nullptr) {
        OPENSSL_free(ctx);
        return nullptr;
    }
    return ctx;
}

int pkcs11_bind_module(PKCS11_CTX* ctx, CK_FUNCTION_LIST* list, TV_FUNCTION_LIST_EXTENDED* extended,
                       const std::string& file) {
    // An empty file name is passed on as NULL. The vendor list is checked only when the standard
    // list shows no fault, and the fault text is attached to the error.
    const char* named = file.empty() ? nullptr : file.c_str();
    std::string fault = tv::p11::functionListFault(list, {tv::p11::tokenLibraryEntries()}, named);
    if (fault.empty()) {
        fault = tv::p11::vendorListFault(extended, tv::p11::tokenLibraryVendorEntries(), named);
    }
    if (!fault.empty()) {
        P11err(0, P11_R_LOAD_MODULE_ERROR);
        ERR_add_error_data(1, fault.c_str());
        return -1;
    }
    PKCS11_ctx_private* priv = PRIVCTX(ctx);
    // Later calls go through the context's own copies, not through the lists the module returned.
    tv::p11::takeCopy(list, &priv->methodCopy, named);
    tv::p11::takeCopy(extended, &priv->extendedCopy, named);
    priv->method = &priv->methodCopy;
    priv->extended = &priv->extendedCopy;
    return 0;
}

namespace {

// The context calls no module any more.
void unbindModule(PKCS11_ctx_private* priv) {
    tv::p11::forgetCopy(&priv->methodCopy);
    tv::p11::forgetCopy(&priv->extendedCopy);
    priv->method = nullptr;
    priv->extended = nullptr;
}

}  // namespace

int PKCS11_CTX_load(PKCS11_CTX* ctx, const char* path) {
    PKCS11_ctx_private* priv = PRIVCTX(ctx);
    // A context holds one module at a time; a second load is refused until PKCS11_CTX_unload.
    if (priv->module != nullptr) {
        P11err(0, P11_R_ALREADY_LOADED);
        return -1;
    }
    CK_FUNCTION_LIST* list = nullptr;
    TV_FUNCTION_LIST_EXTENDED* extended = nullptr;
    std::string why;
    pkcs11_module* module = C_LoadModule(path, &list, &extended, &why);
    if (module == nullptr) {
        P11err(0, P11_R_LOAD_MODULE_ERROR);
        ERR_add_error_data(1, why.c_str());
        return -1;
    }
    // Nothing is called through the lists before they are known whole.
    if (pkcs11_bind_module(ctx, list, extended, path) != 0) {
        // A module with a faulty list is unloaded at once and never stored in the context.
        C_UnloadModule(module);
        return -1;
    }
    priv->module = module;

    CK_C_INITIALIZE_ARGS args;
    std::memset(&args, 0, sizeof args);
    // The module may use the operating system's locking, and a module already initialised in this
    // process is accepted.
    args.flags = CKF_OS_LOCKING_OK;
    const CK_RV rv = priv->method->C_Initialize(&args);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        // Nothing stays loaded after a failed initialisation.
        C_UnloadModule(priv->module);
        priv->module = nullptr;
        unbindModule(priv);
        P11err_rv(0, rv);
        return -1;
    }

    CK_INFO info;
    const CK_RV infoRv = priv->method->C_GetInfo(&info);
    // When library info cannot be read, the module stays loaded and initialised, so
    // PKCS11_CTX_unload is still needed.
    if (infoRv != CKR_OK) {
        P11err_rv(0, infoRv);
        return -1;
    }
    OPENSSL_free(ctx->manufacturer);
    OPENSSL_free(ctx->description);
    // CK_INFO holds these as fixed 32-byte blank-padded arrays without a terminator, hence the
    // explicit length; any earlier strings are freed first.
    ctx->manufacturer = pkcs11_strdup(reinterpret_cast<const char*>(info.manufacturerID), 32);
    ctx->description = pkcs11_strdup(reinterpret_cast<const char*>(info.libraryDescription), 32);
    return 0;
}

int PKCS11_CTX_unload(PKCS11_CTX* ctx) {
    PKCS11_ctx_private* priv = PRIVCTX(ctx);
    if (priv->module == nullptr) {
        // With nothing loaded, returns CKR_ARGUMENTS_BAD. Otherwise returns the unload result,
        // ignoring C_Finalize's result.
        return CKR_ARGUMENTS_BAD;
    }
    priv->method->C_Finalize(nullptr);
    const CK_RV rv = C_UnloadModule(priv->module);
    priv->module = nullptr;
    // The lists' entries pointed into the unloaded module.
    unbindModule(priv);
    return static_cast<int>(rv);
}

void PKCS11_CTX_free(PKCS11_CTX* ctx) {
    // A NULL context is ignored; otherwise the strings, list copies and private part are released.
    if (ctx == nullptr) {
        return;
    }
    OPENSSL_free(ctx->manufacturer);
    OPENSSL_free(ctx->description);
    unbindModule(PRIVCTX(ctx));
    OPENSSL_free(ctx->_private);
    OPENSSL_free(ctx);
}
