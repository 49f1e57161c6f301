// The one list of the core's fixed errors: X(class, error code, OpenSSL verify result or 0, text).
// Exception.h declares a class per line, processX509Error maps verify results through it, and the
// tests walk it.
#pragma once

// clang-format off
#define TV_EXCEPTION_LIST(X) \
    X(BadParamsException, 2, 0, "Bad parameters") \
    X(DeviceNotFoundException, 3, 0, "No device has been found") \
    X(WrongCertificateCategoryException, 5, 0, "Wrong certificate category") \
    X(CertificateExistsException, 6, 0, "Certificate already exists") \
    X(PinChangedException, 8, 0, "PIN has been changed unexpectedly") \
    X(InvalidSessionException, 9, 0, "Session state been changed unexpectedly") \
    X(InternalErrorException, 11, 0, "Internal error") \
    X(NoCaCertificatesFoundException, 12, 0, "No CA certificates found") \
    X(CertificateVerificationException, 13, 0, "Certificate verification failed") \
    X(NotEnoughMemoryException, 15, 0, "Not enough memory") \
    X(NotLoggedInException, 19, 0, "User login required to perform an operation") \
    X(KeyNotFoundException, 20, 0, "No key has been found") \
    X(KeyIdNotUniqueException, 21, 0, "Key id is not unique") \
    X(CertificateNotFoundException, 22, 0, "No certificate has been found") \
    X(UnsupportedByTokenException, 28, 0, "Unsupported by token") \
    X(KeyFunctionNotPermittedException, 29, 0, "Key is not permitted to be used in operation") \
    X(FunctionFailedException, 31, 0, "Function failed") \
    X(Base64DecodeException, 32, 0, "Error while decoding base64") \
    X(Asn1ErrorException, 33, 0, "Something wrong happened when processing ASN1 structures") \
    X(Base64EncodeException, 35, 0, "Error while encoding base64") \
    X(X509UnableToGetIssuerCertException, 36, 2, "Unable to get issuer certificate") \
    X(X509UnableToGetCrlException, 37, 3, "Unable to get certificate CRL") \
    X(X509UnableToDecryptCertSignatureException, 38, 4, "Unable to decrypt certificate's signature") \
    X(X509UnableToDecryptCrlSignatureException, 39, 5, "Unable to decrypt CRL's signature") \
    X(X509UnableToDecodeIssuerPublicKeyException, 40, 6, "Unable to decode issuer public key") \
    X(X509CertSignatureFailureException, 41, 7, "Certificate signature failure") \
    X(X509CrlSignatureFailureException, 42, 8, "CRL signature failure") \
    X(X509CertNotYetValidException, 43, 9, "Certificate is not yet valid") \
    X(X509CrlNotYetValidException, 44, 11, "CRL is not yet valid") \
    X(X509CertHasExpiredException, 45, 10, "Certificate has expired") \
    X(X509CrlHasExpiredException, 46, 12, "CRL has expired") \
    X(X509ErrorInCertNotBeforeFieldException, 47, 13, "Format error in certificate's notBefore field") \
    X(X509ErrorInCertNotAfterFieldException, 48, 14, "Format error in certificate's notAfter field") \
    X(X509ErrorInCrlLastUpdateFieldException, 49, 15, "Format error in CRL's lastUpdate field") \
    X(X509ErrorInCrlNextUpdateFieldException, 50, 16, "Format error in CRL's nextUpdate field") \
    X(X509OutOfMemException, 51, 17, "Out of memory") \
    X(X509DepthZeroSelfSignedCertException, 52, 18, "Self signed certificate") \
    X(X509SelfSignedCertInChainException, 53, 19, "Self signed certificate in certificate chain") \
    X(X509UnableToGetIssuerCertLocallyException, 54, 20, "Unable to get local issuer certificate") \
    X(X509UnableToVerifyLeafSignatureException, 55, 21, "Unable to verify the first certificate") \
    X(X509CertChainTooLongException, 56, 22, "Certificate chain too long") \
    X(X509CertRevokedException, 57, 23, "Certificate revoked") \
    X(X509InvalidCaException, 58, 79, "Invalid CA certificate") \
    X(X509InvalidNonCaException, 59, 37, "Invalid non-CA certificate (has CA markings)") \
    X(X509PathLengthExceededException, 60, 25, "Path length constraint exceeded") \
    X(X509ProxyPathLengthExceededException, 61, 38, "Proxy path length constraint exceeded") \
    X(X509ProxyCertificatesNotAllowedException, 62, 40, "Proxy certificates not allowed, please set the appropriate flag") \
    X(X509InvalidPurposeException, 63, 26, "Unsupported certificate purpose") \
    X(X509CertUntrustedException, 64, 27, "Certificate not trusted") \
    X(X509CertRejectedException, 65, 28, "Certificate rejected") \
    X(X509ApplicationVerificationException, 66, 50, "Application verification failure") \
    X(X509SubjectIssuerMismatchException, 67, 29, "Subject issuer mismatch") \
    X(X509AkidSkidMismatchException, 68, 30, "Authority and subject key identifier mismatch") \
    X(X509AkidIssuerSerialMismatchException, 69, 31, "Authority and issuer serial number mismatch") \
    X(X509KeyusageNoCertsignException, 70, 32, "Key usage does not include certificate signing") \
    X(X509UnableToGetCrlIssuerException, 71, 33, "Unable to get CRL issuer certificate") \
    X(X509UnhandledCriticalExtensionException, 72, 34, "Unhandled critical extension") \
    X(X509KeyusageNoCrlSignException, 73, 35, "Key usage does not include CRL signing") \
    X(X509KeyusageNoDigitalSignatureException, 74, 39, "Key usage does not include digital signature") \
    X(X509UnhandledCriticalCrlExtensionException, 75, 36, "Unhandled critical CRL extension") \
    X(X509InvalidExtensionException, 76, 41, "Invalid or inconsistent certificate extension") \
    X(X509InvalidPolicyExtensionException, 77, 42, "Invalid or inconsistent certificate policy extension") \
    X(X509NoExplicitPolicyException, 78, 43, "No explicit policy") \
    X(X509DifferentCrlScopeException, 79, 44, "Different CRL scope") \
    X(X509UnsupportedExtensionFeatureException, 80, 45, "Unsupported extension feature") \
    X(X509UnnestedResourceException, 81, 46, "RFC 3779 resource not subset of parent's resources") \
    X(X509PermittedViolationException, 82, 47, "Permitted subtree violation") \
    X(X509ExcludedViolationException, 83, 48, "Excluded subtree violation") \
    X(X509SubtreeMinmaxException, 84, 49, "Name constraints minimum and maximum not supported") \
    X(X509UnsupportedConstraintTypeException, 85, 51, "Unsupported name constraint type") \
    X(X509UnsupportedConstraintSyntaxException, 86, 52, "Unsupported or invalid name constraint syntax") \
    X(X509UnsupportedNameSyntaxException, 87, 53, "Unsupported or invalid name syntax") \
    X(X509CrlPathValidationErrorException, 88, 54, "CRL path validation error") \
    X(CannotSavePinInCacheException, 90, 0, "Cannot save pin in cache") \
    X(AlreadyLoggedInException, 93, 0, "Login has already been performed") \
    X(CekNotAuthenticException, 94, 0, "CEK not authentic") \
    X(DataLenRangeException, 103, 0, "Pkcs11 data len range") \
    X(CantHardwareVerifyCMSException, 166, 0, "Multitple signed CMS with hardware verification is not supported") \
    X(TsTokenMissedException, 170, 0, "Timestamp token is missing") \
    X(HostNotFoundException, 180, 0, "Host not found") \
    X(HttpErrorException, 181, 0, "Http status not 200 OK") \
    X(TstVerificationErrorException, 182, 0, "Can't verify timestamp token") \
    X(BfNotFoundException, 184, 0, "Binary file was not found on device") \
    X(BfEmptyNameException, 186, 0, "Binary file name must not be empty") \
    X(DeserializeResponseBodyErrorException, 191, 0, "Could not deserialize response body") \
    X(ServerConnectionErrorException, 192, 0, "Connection to server error occurred") \
    X(ServerSendErrorException, 193, 0, "Sending message to server error occurred") \
    X(ServerReceiveErrorException, 194, 0, "Receiving response from server error occurred") \
    X(HostResolveErrorException, 195, 0, "Resolving host error occurred") \
    X(EmptyResponseBodyException, 196, 0, "Response from server has empty body") \
    X(PrivateKeyUsagePeriodValueNotSupportedException, 197, 0, "Private key usage period value is not supported") \
    X(PrivateKeyUsagePeriodValueInvalidException, 198, 0, "Private key usage period value is invalid") \
    X(PrivateKeyUsagePeriodNotOverridableException, 199, 0, "Private key usage period is not overridable") \
    X(KeySpecValueIncompatibleWithGenParamsException, 200, 0, "Key spec value is incompatible with other gen params") \
    X(KeySpecValueNotSupportedByDeviceException, 201, 0, "Key spec value is not supported by device") \
    X(DuplicateExtensionException, 202, 0, "Params 'extensions' and 'customExtensions' set extension of same type")
// clang-format on
