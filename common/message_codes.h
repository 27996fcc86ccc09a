#pragma once
// The six-letter codes that name log channels and the messages exchanged with
// the web page. FILLOG records stay in the log file; every other code is also
// forwarded to the page by the logger's observer.
#include <string>

using MessageCode = std::string;

inline const MessageCode BTGERR = "BTGERR";
inline const MessageCode BTEXIN = "BTEXIN";
inline const MessageCode BTNWIN = "BTNWIN";
inline const MessageCode BTDOPL = "BTDOPL";
inline const MessageCode BTEPLS = "BTEPLS";
inline const MessageCode BTISPL = "BTISPL";
inline const MessageCode BTDOST = "BTDOST";
inline const MessageCode BTISST = "BTISST";
inline const MessageCode BTISFE = "BTISFE";
inline const MessageCode BTDORE = "BTDORE";
inline const MessageCode BTISRS = "BTISRS";
inline const MessageCode BTERES = "BTERES";
inline const MessageCode BTISRT = "BTISRT";
inline const MessageCode BTDORP = "BTDORP";
inline const MessageCode BTISRD = "BTISRD";
inline const MessageCode BTISDW = "BTISDW";
inline const MessageCode BTISWD = "BTISWD";
inline const MessageCode BTEDOW = "BTEDOW";
inline const MessageCode BTDOUP = "BTDOUP";
inline const MessageCode BTISUD = "BTISUD";
inline const MessageCode BTISUG = "BTISUG";
inline const MessageCode BTISCD = "BTISCD";
inline const MessageCode BTISCG = "BTISCG";
inline const MessageCode BTDODT = "BTDODT";
inline const MessageCode BTISDD = "BTISDD";
inline const MessageCode BTEDEL = "BTEDEL";
inline const MessageCode BTDOPS = "BTDOPS";
inline const MessageCode BTISPS = "BTISPS";
inline const MessageCode BTSTVL = "BTSTVL";
inline const MessageCode AISRST = "AISRST";
inline const MessageCode ADORST = "ADORST";
inline const MessageCode TRCRFM = "TRCRFM";
inline const MessageCode FILLOG = "FILLOG";
inline const MessageCode CNSLOG = "CNSLOG";
inline const MessageCode ADINIF = "ADINIF";
inline const MessageCode ADINIS = "ADINIS";
inline const MessageCode NCHCNN = "NCHCNN";
inline const MessageCode SCHNCN = "SCHNCN";
inline const MessageCode SOCNCN = "SOCNCN";
