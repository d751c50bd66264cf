// The optional source inputs read at the end of read_all are added here.
