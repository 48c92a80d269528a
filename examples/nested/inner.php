<?php
echo "inner: running\n";
return 42;
