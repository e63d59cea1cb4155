# This file is part of the standard set-up of testthat: `R CMD check` runs
# it, and it runs every file in tests/testthat/.
library(testthat)
library(kestrova)

test_check("kestrova")
