# The files of the release archive beside the program:
#   cmake -DPROGRAM=the.exe -DNOTICE=LISEZMOI.txt -DVERSION=x.y.z -DOUTPUT=directory -P release-files.cmake
# LISEZMOI.txt gets the version, Windows line ends and a UTF-8 byte order mark, so that every Windows text
# viewer shows its accents; SHA256SUMS lists both files in the form `sha256sum --check` reads.
cmake_minimum_required(VERSION 3.25)
file(READ "${NOTICE}" text)
string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(MAKE_DIRECTORY "${OUTPUT}")
string(ASCII 239 187 191 bom)
file(WRITE "${OUTPUT}/LISEZMOI.txt" "${bom}${text}")

get_filename_component(programName "${PROGRAM}" NAME)
file(SHA256 "${PROGRAM}" programSum)
file(SHA256 "${OUTPUT}/LISEZMOI.txt" noticeSum)
file(WRITE "${OUTPUT}/SHA256SUMS" "${programSum}  ${programName}\n${noticeSum}  LISEZMOI.txt\n")
