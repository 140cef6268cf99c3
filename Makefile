# Developer targets. The package itself builds with R CMD INSTALL / R CMD build.
R ?= R
RSCRIPT ?= Rscript

.PHONY: demo test check bench bench-quick fuzz fuzz-long valgrind asan gctorture

demo:
	$(RSCRIPT) tools/run-demo.R

test:
	$(RSCRIPT) tools/run-tests.R

check:
	$(RSCRIPT) tools/run-check.R

bench:
	$(RSCRIPT) bench/run.R

bench-quick:
	$(RSCRIPT) bench/run.R --quick

fuzz:
	$(RSCRIPT) tools/fuzz-long.R 5000

fuzz-long:
	$(RSCRIPT) tools/fuzz-long.R 100000

valgrind:
	bash tools/valgrind.sh

asan:
	bash tools/asan.sh

gctorture:
	$(RSCRIPT) tools/gctorture.R
