/* module_records.h: the two records that the module file carries for its host, as plain
   preprocessor definitions, so that the resource compiler (qort7.rc) and the C++ constants
   (t7::MODULE_INFO and t7::VERSION_RECORD in module/tool_entry.cpp) are made from the same data.
   Only #define lines: windres reads this file too. */
#ifndef T7_MODULE_MODULE_RECORDS_H
#define T7_MODULE_MODULE_RECORDS_H

/* Module information record: a raw-data resource, 32 bytes. */
#define T7_MODULE_INFO_NAME "QORTOOLINFO"
#define T7_MODULE_INFO_SIGNATURE "QOR_MODULE_INFO" /* 15 characters, then a zero byte */
#define T7_MODULE_INFO_WORDS 1, 20, 0, 2, 0        /* five 16-bit words, low byte first */
#define T7_MODULE_INFO_TOOL "QORT7"                /* 5 characters, then a zero byte */

/* Version record: file type DLL, one string table for US English with code page 1252. */
#define T7_VERSION_NUMBERS 3, 0, 0, 0 /* file and product version */
#define T7_VERSION_LANGUAGE 0x0409
#define T7_VERSION_CODE_PAGE 1252
#define T7_VERSION_BLOCK "040904E4" /* language and code page in hex, the string table's key */
#define T7_FILE_DESCRIPTION "Protocol Tool"
#define T7_FILE_VERSION_TEXT "3.00.000"
#define T7_INTERNAL_NAME "QORT7"
#define T7_PRODUCT_VERSION_TEXT "3.00.000"
#define T7_PRODUCT_NAME "Kelvora"
#define T7_COMPANY_NAME "The t7 developers"
#define T7_LEGAL_COPYRIGHT "Copyright (C) The t7 developers"

#endif
