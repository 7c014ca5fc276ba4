# The hosts-file editor shared by the blocklist, network isolation and the DLP block.
quorvi_module(quorvi_response_hosts SOURCES hosts_file.cpp DEPS quorvi_support quorvi_platform)
