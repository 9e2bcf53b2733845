# Writes the files FILES (a list of paths in the repository) of revision REF
# below OUT, keeping a file's time when its text is the same, so that a driver
# built from them is built again only when that revision's code changed.
#   cmake -DGIT=git -DSOURCE=<repository> -DREF=<revision> -DFILES="a;b" -DOUT=<folder> -P revision_files.cmake
foreach(file ${FILES})
  execute_process(COMMAND "${GIT}" -C "${SOURCE}" show "${REF}:${file}"
                  OUTPUT_FILE "${OUT}/${file}.new" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "git show ${REF}:${file} failed")
  endif()
  file(COPY_FILE "${OUT}/${file}.new" "${OUT}/${file}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}/${file}.new")
endforeach()
