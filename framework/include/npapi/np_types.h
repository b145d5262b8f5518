/* The NPAPI interface between a browser and a plug-in module: the types, constants and
 * function tables of the public Netscape Plug-in API (plug-in side NPP_*, browser side NPN_*,
 * scripting through NPObject / NPClass / NPVariant / NPIdentifier), for Unix hosts.
 * Usable from C and C++. */
#ifndef VEXIL_NPAPI_NP_TYPES_H
#define VEXIL_NPAPI_NP_TYPES_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The version field of the function tables carries these two packed as (major << 8) + minor, so 0
   and 27 give 27. A table's version and size tell the other side which entries it may read. */
#define NP_VERSION_MAJOR 0
#define NP_VERSION_MINOR 27

/* One unsigned byte, unlike the C bool that the scripting callbacks use. Conversion keeps the low
   eight bits, so 256 stored in an NPBool becomes 0 while a bool would become true; pass a
   comparison result rather than a raw mask. */
typedef unsigned char NPBool;
/* NPError and NPReason are the same integer type, so the compiler does not notice when one is
   passed for the other. In both, zero is the good outcome. */
typedef int16_t NPError;
typedef int16_t NPReason;
/* Not const, so C++ code has to cast or copy a string literal before passing it. */
typedef char* NPMIMEType;
typedef char NPUTF8;

/* NPError values */
#define NPERR_NO_ERROR 0
/* Any nonzero code is a failure. The scripting functions below work the other way round: they
   return a bool in which true means success, so the two kinds of result need opposite tests. */
#define NPERR_GENERIC_ERROR 1
#define NPERR_INVALID_INSTANCE_ERROR 2
#define NPERR_INVALID_FUNCTABLE_ERROR 3
#define NPERR_MODULE_LOAD_FAILED_ERROR 4
#define NPERR_OUT_OF_MEMORY_ERROR 5
#define NPERR_INVALID_PLUGIN_ERROR 6
#define NPERR_INVALID_PLUGIN_DIR_ERROR 7
#define NPERR_INCOMPATIBLE_VERSION_ERROR 8
#define NPERR_INVALID_PARAM 9
#define NPERR_INVALID_URL 10
#define NPERR_FILE_NOT_FOUND 11
#define NPERR_NO_DATA 12
#define NPERR_STREAM_NOT_SEEKABLE 13

/* NPReason values */
#define NPRES_DONE 0
/* A nonzero reason means that the stream or request ended before it was complete, so data received
   so far may be partial. */
#define NPRES_NETWORK_ERR 1
#define NPRES_USER_BREAK 2

/* NPP_New modes */
#define NP_EMBED 1
/* NP_EMBED is an instance placed inside a page, NP_FULL one that takes up the whole page.
   NPPrint.mode uses the same two values. */
#define NP_FULL 2

/* Stream types */
#define NP_NORMAL 1
/* The plug-in picks one of these through the stype argument of NPP_NewStream. They are plain
   numbers and not flags: NP_NORMAL | NP_SEEK is 1 | 2 = 3, which is NP_ASFILE. */
#define NP_SEEK 2
#define NP_ASFILE 3
/* Delivers just the finished file through NPP_StreamAsFile, whereas NP_ASFILE also pushes the data
   through NPP_Write while it loads. */
#define NP_ASFILEONLY 4

/* An instance: pdata belongs to the plug-in, ndata to the browser. */
typedef struct _NPP {
  /* NpapiBrowserHost::timerFired casts this to std::shared_ptr<NpapiPlugin>*, so the code that
     sets it must store a pointer of exactly that type, and null when there is no plug-in. */
  void* pdata;
  void* ndata;
} NPP_t;
typedef NPP_t* NPP;

/* State that NPP_Destroy may hand over and a later NPP_New may get back. The browser frees it, so
   both the struct and buf have to come from NPN_MemAlloc. */
typedef struct _NPSavedData {
  int32_t len;
  void* buf;
} NPSavedData;

/* One transfer, valid from NPP_NewStream to NPP_DestroyStream. As in NPP_t, pdata is the plug-in's
   slot and ndata the browser's. */
typedef struct _NPStream {
  void* pdata;
  void* ndata;
  const char* url;
  /* Length of the stream in bytes, or 0 when the browser does not know it in advance; 0 therefore
     does not mean an empty stream. */
  uint32_t end;
  uint32_t lastmodified;
  /* The pointer that the plug-in gave to NPN_GetURLNotify or NPN_PostURLNotify, which lets it
     match the stream to its request. */
  void* notifyData;
  const char* headers;
} NPStream;

/* A linked list of ranges for NPN_RequestRead, ended by a null next. A negative offset counts from
   the end of the stream: offset -100 with length 100 asks for the last 100 bytes. */
typedef struct _NPByteRange {
  int32_t offset;
  uint32_t length;
  struct _NPByteRange* next;
} NPByteRange;

/* The order is top, left, bottom, right, not x, y, width, height. {10, 20, 110, 220} is 200 wide
   (220 - 20) and 100 high (110 - 10). */
typedef struct _NPRect {
  uint16_t top;
  uint16_t left;
  uint16_t bottom;
  uint16_t right;
} NPRect;

/* NPWindowTypeWindow gives the plug-in a native window of its own; NPWindowTypeDrawable (2) is
   windowless, where painting and input arrive through NPP_HandleEvent. */
typedef enum { NPWindowTypeWindow = 1, NPWindowTypeDrawable } NPWindowType;

typedef struct _NPWindow {
  /* For a windowed plug-in on X11 this holds the window's numeric ID cast to a pointer, so it must
     not be dereferenced. */
  void* window;
  int32_t x;
  int32_t y;
  uint32_t width;
  uint32_t height;
  NPRect clipRect;
  void* ws_info;
  NPWindowType type;
} NPWindow;

typedef struct _NPPrint {
  uint16_t mode;
  void* print;
} NPPrint;

typedef void* NPRegion;

/* Values the browser asks of the plug-in (NPP_GetValue / NP_GetValue). */
typedef enum {
  /* The numbers cross a binary boundary, so existing values must not shift. Entries without a
     number count up from 1, which makes NPPVpluginTimerInterval 7; the numbering then jumps to 10.
     The variable also decides what ret_value points to, such as a const char* for the name or an
     NPBool for a Bool entry. */
  NPPVpluginNameString = 1,
  NPPVpluginDescriptionString,
  NPPVpluginWindowBool,
  NPPVpluginTransparentBool,
  NPPVjavaClass,
  NPPVpluginWindowSize,
  NPPVpluginTimerInterval,
  NPPVpluginScriptableInstance = 10,
  NPPVpluginScriptableIID = 11,
  NPPVjavascriptPushCallerBool = 12,
  NPPVpluginKeepLibraryInMemory = 13,
  NPPVpluginNeedsXEmbed = 14,
  /* The plug-in returns an NPObject* with a reference added for the browser, which releases it
     after use. */
  NPPVpluginScriptableNPObject = 15,
  /* The text returned here is freed by the browser, so it must be allocated with NPN_MemAlloc. */
  NPPVformValue = 16,
  NPPVpluginUrlRequestsDisplayedBool = 17,
  NPPVpluginWantsAllNetworkStreams = 18,
  NPPVpluginNativeAccessibleAtkPlugId = 19,
  NPPVpluginCancelSrcStream = 20,
  NPPVsupportsAdvancedKeyHandling = 21,
  NPPVpluginUsesDOMForCursorBool = 22
} NPPVariable;

/* Values the plug-in asks of the browser (NPN_GetValue). */
typedef enum {
  /* A separate numbering from NPPVariable, although the values overlap: 15 is NPNVWindowNPObject
     here and NPPVpluginScriptableNPObject there. A constant from the wrong enum would ask for
     something else. */
  NPNVxDisplay = 1,
  NPNVxtAppContext,
  NPNVnetscapeWindow,
  NPNVjavascriptEnabledBool,
  NPNVasdEnabledBool,
  NPNVisOfflineBool,
  NPNVserviceManager = 10,
  NPNVDOMElement = 11,
  NPNVDOMWindow = 12,
  NPNVToolkit = 13,
  NPNVSupportsXEmbedBool = 14,
  /* The caller receives a reference of its own and must release it. NpapiBrowserHost::windowObject
     keeps that reference for later calls, while newPageObject gives it back right after use. */
  NPNVWindowNPObject = 15,
  NPNVPluginElementNPObject = 16,
  NPNVSupportsWindowless = 17,
  NPNVprivateModeBool = 18,
  NPNVsupportsAdvancedKeyHandling = 21,
  NPNVdocumentOrigin = 22
} NPNVariable;

/* The second value follows from the first, so NPNURLVProxy is 502. */
typedef enum { NPNURLVCookie = 501, NPNURLVProxy } NPNURLVariable;

/* ---- Scripting ---- */

typedef void* NPIdentifier;

/* The length is in bytes, not characters, and the text need not end in a NUL, so strlen must not
   be used on it. "é" in UTF-8 has length 2. */
typedef struct _NPString {
  const NPUTF8* UTF8Characters;
  uint32_t UTF8Length;
} NPString;

/* Declared ahead of their definitions because NPVariant holds an NPObject* and the callbacks in
   NPClass take pointers to both. */
typedef struct NPObject NPObject;
typedef struct NPClass NPClass;

/* Void is JavaScript's undefined and differs from Null. A JavaScript number can arrive as Int32 or
   as Double, so code that expects a number has to accept both. */
typedef enum {
  NPVariantType_Void,
  NPVariantType_Null,
  NPVariantType_Bool,
  NPVariantType_Int32,
  NPVariantType_Double,
  NPVariantType_String,
  NPVariantType_Object
} NPVariantType;

/* A tagged union: type says which member of value may be read, and Void and Null have none.
   Copying the struct copies pointers without adding a reference or duplicating text, so just one
   of the copies may be released. */
typedef struct _NPVariant {
  NPVariantType type;
  union {
    bool boolValue;
    int32_t intValue;
    double doubleValue;
    NPString stringValue;
    NPObject* objectValue;
  } value;
} NPVariant;

/* Called by NPN_CreateObject to obtain the memory. It may return a larger object that begins with
   an NPObject; the browser then fills in _class and sets the count to 1. */
typedef NPObject* (*NPAllocateFunctionPtr)(NPP npp, NPClass* aClass);
typedef void (*NPDeallocateFunctionPtr)(NPObject* npobj);
/* Tells the object that its instance is going away. Its memory stays in place until deallocate
   runs. */
typedef void (*NPInvalidateFunctionPtr)(NPObject* npobj);
typedef bool (*NPHasMethodFunctionPtr)(NPObject* npobj, NPIdentifier name);
/* args still belong to the caller. What is stored in result passes to the caller, who frees it
   with NPN_ReleaseVariantValue. */
typedef bool (*NPInvokeFunctionPtr)(NPObject* npobj, NPIdentifier name, const NPVariant* args,
                                    uint32_t argCount, NPVariant* result);
/* Runs when the object itself is called like a function, hence no name. */
typedef bool (*NPInvokeDefaultFunctionPtr)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                           NPVariant* result);
typedef bool (*NPHasPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
typedef bool (*NPGetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name, NPVariant* result);
typedef bool (*NPSetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name, const NPVariant* value);
typedef bool (*NPRemovePropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
/* The callee allocates the array with NPN_MemAlloc and the caller frees it. The identifiers inside
   are not freed one by one. */
typedef bool (*NPEnumerationFunctionPtr)(NPObject* npobj, NPIdentifier** value, uint32_t* count);
typedef bool (*NPConstructFunctionPtr)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                       NPVariant* result);

/* Version 2 added enumerate and version 3 added construct. A browser looks at those two members
   only if structVersion is high enough. */
#define NP_CLASS_STRUCT_VERSION 3

/* One table is shared by the objects of a kind, and it must outlive them. Its address also serves
   as a type tag: NpapiBrowserHost::getVariant compares _class with its own table to recognise its
   wrappers. */
struct NPClass {
  uint32_t structVersion;
  NPAllocateFunctionPtr allocate;
  NPDeallocateFunctionPtr deallocate;
  NPInvalidateFunctionPtr invalidate;
  NPHasMethodFunctionPtr hasMethod;
  NPInvokeFunctionPtr invoke;
  NPInvokeDefaultFunctionPtr invokeDefault;
  NPHasPropertyFunctionPtr hasProperty;
  NPGetPropertyFunctionPtr getProperty;
  NPSetPropertyFunctionPtr setProperty;
  NPRemovePropertyFunctionPtr removeProperty;
  NPEnumerationFunctionPtr enumerate;
  NPConstructFunctionPtr construct;
};

/* Reference-counted; made by NPN_CreateObject, freed by the last NPN_ReleaseObject. */
struct NPObject {
  NPClass* _class;
  /* Changed through NPN_RetainObject and NPN_ReleaseObject, not directly, since reaching zero has
     to run deallocate. */
  uint32_t referenceCount;
};

/* NPVariant helpers: a string variant's characters belong to the variant's owner and are freed
 * with NPN_MemFree by NPN_ReleaseVariantValue. */
#define NPVARIANT_IS_VOID(v) ((v).type == NPVariantType_Void)
/* These macros take the variant itself, so a pointer is passed as *p. They look at the tag alone:
   an Object variant with a null objectValue still passes NPVARIANT_IS_OBJECT. */
#define NPVARIANT_IS_NULL(v) ((v).type == NPVariantType_Null)
#define NPVARIANT_IS_BOOLEAN(v) ((v).type == NPVariantType_Bool)
#define NPVARIANT_IS_INT32(v) ((v).type == NPVariantType_Int32)
#define NPVARIANT_IS_DOUBLE(v) ((v).type == NPVariantType_Double)
#define NPVARIANT_IS_STRING(v) ((v).type == NPVariantType_String)
#define NPVARIANT_IS_OBJECT(v) ((v).type == NPVariantType_Object)
/* The setters expand v more than once, so an argument with side effects such as *p++ would advance
   more than once. Old contents are overwritten without being released. */
#define VOID_TO_NPVARIANT(v) ((v).type = NPVariantType_Void, (v).value.objectValue = NULL)
#define NULL_TO_NPVARIANT(v) ((v).type = NPVariantType_Null, (v).value.objectValue = NULL)
/* !! reduces the value to 0 or 1, so 4 is stored as true. */
#define BOOLEAN_TO_NPVARIANT(val, v) ((v).type = NPVariantType_Bool, (v).value.boolValue = !!(val))
#define INT32_TO_NPVARIANT(val, v) ((v).type = NPVariantType_Int32, (v).value.intValue = (val))
#define DOUBLE_TO_NPVARIANT(val, v) ((v).type = NPVariantType_Double, (v).value.doubleValue = (val))
/* Stores the pointer without copying. The characters must come from NPN_MemAlloc if the variant
   will be released by NPN_ReleaseVariantValue, and len leaves out any final NUL. */
#define STRINGN_TO_NPVARIANT(chars, len, v)                                               \
  ((v).type = NPVariantType_String, (v).value.stringValue.UTF8Characters = (chars), \
   (v).value.stringValue.UTF8Length = (len))
/* Adds no reference: the variant takes over the one that the caller holds. To keep using obj
   independently, retain it first. */
#define OBJECT_TO_NPVARIANT(obj, v) ((v).type = NPVariantType_Object, (v).value.objectValue = (obj))

/* ---- Plug-in side: NPP_* ---- */

typedef NPError (*NPP_NewProcPtr)(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc,
                                  char* argn[], char* argv[], NPSavedData* saved);
/* The instance must not be used after this returns. The plug-in may set *save to data for a later
   NPP_New. */
typedef NPError (*NPP_DestroyProcPtr)(NPP instance, NPSavedData** save);
/* Called again when the size, position or clip changes, so it must cope with repeated calls for
   the same window. */
typedef NPError (*NPP_SetWindowProcPtr)(NPP instance, NPWindow* window);
typedef NPError (*NPP_NewStreamProcPtr)(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable,
                                        uint16_t* stype);
typedef NPError (*NPP_DestroyStreamProcPtr)(NPP instance, NPStream* stream, NPReason reason);
/* Says how many bytes the plug-in can take now; 0 makes the browser try again later. */
typedef int32_t (*NPP_WriteReadyProcPtr)(NPP instance, NPStream* stream);
/* Returns the number of bytes consumed, which may be less than len; a negative result makes the
   browser end the stream. */
typedef int32_t (*NPP_WriteProcPtr)(NPP instance, NPStream* stream, int32_t offset, int32_t len, void* buffer);
/* fname is null if the browser could not provide the file. */
typedef void (*NPP_StreamAsFileProcPtr)(NPP instance, NPStream* stream, const char* fname);
typedef void (*NPP_PrintProcPtr)(NPP instance, NPPrint* platformPrint);
typedef int16_t (*NPP_HandleEventProcPtr)(NPP instance, void* event);
typedef void (*NPP_URLNotifyProcPtr)(NPP instance, const char* url, NPReason reason, void* notifyData);
typedef NPError (*NPP_GetValueProcPtr)(NPP instance, NPPVariable variable, void* ret_value);
typedef NPError (*NPP_SetValueProcPtr)(NPP instance, NPNVariable variable, void* value);
typedef NPBool (*NPP_GotFocusPtr)(NPP instance, int direction);
typedef void (*NPP_LostFocusPtr)(NPP instance);
/* The plug-in answers through NPN_URLRedirectResponse with the same notifyData, and the request
   waits for that answer. */
typedef void (*NPP_URLRedirectNotifyPtr)(NPP instance, const char* url, int32_t status, void* notifyData);
typedef NPError (*NPP_ClearSiteDataPtr)(const char* site, uint64_t flags, uint64_t maxAge);
/* Returns an array ended by a null pointer. The array and its strings come from NPN_MemAlloc,
   because the browser frees them. */
typedef char** (*NPP_GetSitesWithDataPtr)(void);

/* Filled by the plug-in and called by the browser. The position of each member is part of the
   binary interface, so members can be added at the end but not moved or removed. */
typedef struct _NPPluginFuncs {
  uint16_t size;
  uint16_t version;
  NPP_NewProcPtr newp;
  NPP_DestroyProcPtr destroy;
  NPP_SetWindowProcPtr setwindow;
  NPP_NewStreamProcPtr newstream;
  NPP_DestroyStreamProcPtr destroystream;
  NPP_StreamAsFileProcPtr asfile;
  NPP_WriteReadyProcPtr writeready;
  NPP_WriteProcPtr write;
  NPP_PrintProcPtr print;
  NPP_HandleEventProcPtr event;
  NPP_URLNotifyProcPtr urlnotify;
  void* javaClass;
  NPP_GetValueProcPtr getvalue;
  NPP_SetValueProcPtr setvalue;
  NPP_GotFocusPtr gotfocus;
  NPP_LostFocusPtr lostfocus;
  NPP_URLRedirectNotifyPtr urlredirectnotify;
  NPP_ClearSiteDataPtr clearsitedata;
  NPP_GetSitesWithDataPtr getsiteswithdata;
} NPPluginFuncs;

/* ---- Browser side: NPN_* ---- */

typedef NPError (*NPN_GetURLProcPtr)(NPP instance, const char* url, const char* window);
/* When file is true, buf names a file whose contents are posted; otherwise it holds len bytes of
   data. */
typedef NPError (*NPN_PostURLProcPtr)(NPP instance, const char* url, const char* window, uint32_t len,
                                      const char* buf, NPBool file);
typedef NPError (*NPN_RequestReadProcPtr)(NPStream* stream, NPByteRange* rangeList);
typedef NPError (*NPN_NewStreamProcPtr)(NPP instance, NPMIMEType type, const char* window, NPStream** stream);
typedef int32_t (*NPN_WriteProcPtr)(NPP instance, NPStream* stream, int32_t len, void* buffer);
typedef NPError (*NPN_DestroyStreamProcPtr)(NPP instance, NPStream* stream, NPReason reason);
typedef void (*NPN_StatusProcPtr)(NPP instance, const char* message);
typedef const char* (*NPN_UserAgentProcPtr)(NPP instance);
/* Memory that one side allocates and the other frees has to go through this pair, not malloc or
   new. The size is 32 bits wide, so a larger size_t is cut off by the cast. */
typedef void* (*NPN_MemAllocProcPtr)(uint32_t size);
typedef void (*NPN_MemFreeProcPtr)(void* ptr);
typedef uint32_t (*NPN_MemFlushProcPtr)(uint32_t size);
typedef void (*NPN_ReloadPluginsProcPtr)(NPBool reloadPages);
typedef void* (*NPN_GetJavaEnvProcPtr)(void);
typedef void* (*NPN_GetJavaPeerProcPtr)(NPP instance);
typedef NPError (*NPN_GetURLNotifyProcPtr)(NPP instance, const char* url, const char* window, void* notifyData);
typedef NPError (*NPN_PostURLNotifyProcPtr)(NPP instance, const char* url, const char* window, uint32_t len,
                                            const char* buf, NPBool file, void* notifyData);
typedef NPError (*NPN_GetValueProcPtr)(NPP instance, NPNVariable variable, void* ret_value);
typedef NPError (*NPN_SetValueProcPtr)(NPP instance, NPPVariable variable, void* value);
typedef void (*NPN_InvalidateRectProcPtr)(NPP instance, NPRect* rect);
typedef void (*NPN_InvalidateRegionProcPtr)(NPP instance, NPRegion region);
typedef void (*NPN_ForceRedrawProcPtr)(NPP instance);
/* The same name gives the same identifier each time, so identifiers can be compared as pointers
   and need no release. */
typedef NPIdentifier (*NPN_GetStringIdentifierProcPtr)(const NPUTF8* name);
typedef void (*NPN_GetStringIdentifiersProcPtr)(const NPUTF8** names, int32_t nameCount, NPIdentifier* identifiers);
typedef NPIdentifier (*NPN_GetIntIdentifierProcPtr)(int32_t intid);
typedef bool (*NPN_IdentifierIsStringProcPtr)(NPIdentifier identifier);
/* Returns a fresh copy to be freed with NPN_MemFree, as npIdentifierName does. */
typedef NPUTF8* (*NPN_UTF8FromIdentifierProcPtr)(NPIdentifier identifier);
typedef int32_t (*NPN_IntFromIdentifierProcPtr)(NPIdentifier identifier);
/* The new object starts with one reference, which belongs to the caller. */
typedef NPObject* (*NPN_CreateObjectProcPtr)(NPP npp, NPClass* aClass);
typedef NPObject* (*NPN_RetainObjectProcPtr)(NPObject* obj);
typedef void (*NPN_ReleaseObjectProcPtr)(NPObject* obj);
typedef bool (*NPN_InvokeProcPtr)(NPP npp, NPObject* obj, NPIdentifier methodName, const NPVariant* args,
                                  uint32_t argCount, NPVariant* result);
typedef bool (*NPN_InvokeDefaultProcPtr)(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount,
                                         NPVariant* result);
typedef bool (*NPN_EvaluateProcPtr)(NPP npp, NPObject* obj, NPString* script, NPVariant* result);
typedef bool (*NPN_GetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName, NPVariant* result);
typedef bool (*NPN_SetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName, const NPVariant* value);
typedef bool (*NPN_RemovePropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
typedef bool (*NPN_HasPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
typedef bool (*NPN_HasMethodProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
typedef void (*NPN_ReleaseVariantValueProcPtr)(NPVariant* variant);
typedef void (*NPN_SetExceptionProcPtr)(NPObject* obj, const NPUTF8* message);
/* Each push needs a matching pop, since the states form a stack. */
typedef void (*NPN_PushPopupsEnabledStateProcPtr)(NPP npp, NPBool enabled);
typedef void (*NPN_PopPopupsEnabledStateProcPtr)(NPP npp);
typedef bool (*NPN_EnumerateProcPtr)(NPP npp, NPObject* obj, NPIdentifier** identifier, uint32_t* count);
/* Meant to be called from threads other than the main one: it queues func, which the browser later
   runs on the main thread. */
typedef void (*NPN_PluginThreadAsyncCallProcPtr)(NPP instance, void (*func)(void*), void* userData);
typedef bool (*NPN_ConstructProcPtr)(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount,
                                     NPVariant* result);
typedef NPError (*NPN_GetValueForURLPtr)(NPP npp, NPNURLVariable variable, const char* url, char** value,
                                         uint32_t* len);
typedef NPError (*NPN_SetValueForURLPtr)(NPP npp, NPNURLVariable variable, const char* url, const char* value,
                                         uint32_t len);
typedef NPError (*NPN_GetAuthenticationInfoPtr)(NPP npp, const char* protocol, const char* host, int32_t port,
                                                const char* scheme, const char* realm, char** username,
                                                uint32_t* ulen, char** password, uint32_t* plen);
/* The interval is in milliseconds. The returned ID is handed to timerFunc and to
   NPN_UnscheduleTimer; 0 means that no timer was made. */
typedef uint32_t (*NPN_ScheduleTimerPtr)(NPP instance, uint32_t interval, NPBool repeat,
                                         void (*timerFunc)(NPP npp, uint32_t timerID));
typedef void (*NPN_UnscheduleTimerPtr)(NPP instance, uint32_t timerID);
typedef NPError (*NPN_PopUpContextMenuPtr)(NPP instance, void* menu);
typedef NPBool (*NPN_ConvertPointPtr)(NPP instance, double sourceX, double sourceY, int sourceSpace,
                                      double* destX, double* destY, int destSpace);
typedef NPBool (*NPN_HandleEventPtr)(NPP instance, void* event, NPBool handled);
typedef NPBool (*NPN_UnfocusInstancePtr)(NPP instance, int direction);
typedef void (*NPN_URLRedirectResponsePtr)(NPP instance, void* notifyData, NPBool allow);

/* Filled by the browser and called by the plug-in. An older browser may supply a shorter table,
   with size giving its length in bytes; setNpn copies that much and leaves the rest null, so later
   entries need a null test before a call. */
typedef struct _NPNetscapeFuncs {
  uint16_t size;
  uint16_t version;
  NPN_GetURLProcPtr geturl;
  NPN_PostURLProcPtr posturl;
  NPN_RequestReadProcPtr requestread;
  NPN_NewStreamProcPtr newstream;
  NPN_WriteProcPtr write;
  NPN_DestroyStreamProcPtr destroystream;
  NPN_StatusProcPtr status;
  NPN_UserAgentProcPtr uagent;
  NPN_MemAllocProcPtr memalloc;
  NPN_MemFreeProcPtr memfree;
  NPN_MemFlushProcPtr memflush;
  NPN_ReloadPluginsProcPtr reloadplugins;
  NPN_GetJavaEnvProcPtr getJavaEnv;
  NPN_GetJavaPeerProcPtr getJavaPeer;
  NPN_GetURLNotifyProcPtr geturlnotify;
  NPN_PostURLNotifyProcPtr posturlnotify;
  NPN_GetValueProcPtr getvalue;
  NPN_SetValueProcPtr setvalue;
  NPN_InvalidateRectProcPtr invalidaterect;
  NPN_InvalidateRegionProcPtr invalidateregion;
  NPN_ForceRedrawProcPtr forceredraw;
  NPN_GetStringIdentifierProcPtr getstringidentifier;
  NPN_GetStringIdentifiersProcPtr getstringidentifiers;
  NPN_GetIntIdentifierProcPtr getintidentifier;
  NPN_IdentifierIsStringProcPtr identifierisstring;
  NPN_UTF8FromIdentifierProcPtr utf8fromidentifier;
  NPN_IntFromIdentifierProcPtr intfromidentifier;
  NPN_CreateObjectProcPtr createobject;
  NPN_RetainObjectProcPtr retainobject;
  NPN_ReleaseObjectProcPtr releaseobject;
  NPN_InvokeProcPtr invoke;
  NPN_InvokeDefaultProcPtr invokeDefault;
  NPN_EvaluateProcPtr evaluate;
  NPN_GetPropertyProcPtr getproperty;
  NPN_SetPropertyProcPtr setproperty;
  NPN_RemovePropertyProcPtr removeproperty;
  NPN_HasPropertyProcPtr hasproperty;
  NPN_HasMethodProcPtr hasmethod;
  NPN_ReleaseVariantValueProcPtr releasevariantvalue;
  NPN_SetExceptionProcPtr setexception;
  NPN_PushPopupsEnabledStateProcPtr pushpopupsenabledstate;
  NPN_PopPopupsEnabledStateProcPtr poppopupsenabledstate;
  NPN_EnumerateProcPtr enumerate;
  NPN_PluginThreadAsyncCallProcPtr pluginthreadasynccall;
  NPN_ConstructProcPtr construct;
  NPN_GetValueForURLPtr getvalueforurl;
  NPN_SetValueForURLPtr setvalueforurl;
  NPN_GetAuthenticationInfoPtr getauthenticationinfo;
  NPN_ScheduleTimerPtr scheduletimer;
  NPN_UnscheduleTimerPtr unscheduletimer;
  NPN_PopUpContextMenuPtr popupcontextmenu;
  NPN_ConvertPointPtr convertpoint;
  NPN_HandleEventPtr handleevent;
  NPN_UnfocusInstancePtr unfocusinstance;
  NPN_URLRedirectResponsePtr urlredirectresponse;
} NPNetscapeFuncs;

/* ---- Module entry points (exported by the plug-in module) ---- */

typedef NPError (*NP_GetEntryPointsFunc)(NPPluginFuncs* pFuncs);
/* Unix: the browser passes both tables; the plug-in fills pFuncs. */
typedef NPError (*NP_InitializeFunc)(NPNetscapeFuncs* bFuncs, NPPluginFuncs* pFuncs);
typedef NPError (*NP_ShutdownFunc)(void);
/* The text lists entries as type:extensions:description, separated by semicolons. */
typedef const char* (*NP_GetMIMEDescriptionFunc)(void);
typedef NPError (*NP_GetValueFunc)(void* future, NPPVariable variable, void* value);

#ifdef __cplusplus
}
#endif

#endif
